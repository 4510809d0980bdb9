// The rows of the distinguished-name page's country list: a two-letter
// country code, one blank and the country's English short name.
#pragma once

// Number of rows in CountryTable (the null entry that ends it not counted).
constexpr int kCountryCount = 239;

// The rows in the order of their codes, ended by a null entry.
extern const char *const CountryTable[kCountryCount + 1];
