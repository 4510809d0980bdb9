// CString: the text type of the window layer. A byte string (UTF-8 towards
// the widgets) with the operations the pages use; it converts to const char *
// wherever a C string is expected.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Holds a std::string. Every constructor, assignment, comparison and concatenation that takes a
// const char * treats null as the empty text.
class CString {
public:
    CString() = default;
    CString(const char *text) : s_(text != nullptr ? text : "") {}
    // Copies exactly `length` bytes from `text`, embedded nulls included.
    CString(const char *text, int length) : s_(text != nullptr ? std::string(text, std::size_t(length)) : std::string()) {}
    CString(std::string text) : s_(std::move(text)) {}
    CString(std::string_view text) : s_(text) {}
    // A repeat of zero or less gives an empty text.
    CString(char c, int repeat = 1) : s_(std::size_t(repeat > 0 ? repeat : 0), c) {}

    CString &operator=(const char *text)
    {
        s_ = text != nullptr ? text : "";
        return *this;
    }
    CString &operator=(const std::string &text)
    {
        s_ = text;
        return *this;
    }

    // The pointer stays valid only until this text is changed or destroyed.
    operator const char *() const { return s_.c_str(); }
    const char *c_str() const { return s_.c_str(); }
    const std::string &str() const { return s_; }

    int GetLength() const { return int(s_.size()); }
    bool IsEmpty() const { return s_.empty(); }
    void Empty() { s_.clear(); }
    // Both indexers go through at(), so an index outside 0 to length - 1 throws std::out_of_range.
    char GetAt(int i) const { return s_.at(std::size_t(i)); }
    char operator[](int i) const { return s_.at(std::size_t(i)); }

    // printf-style formatting; replaces the whole text.
    void Format(const char *format, ...) __attribute__((format(printf, 2, 3)));

    CString Left(int count) const;
    CString Right(int count) const;
    CString Mid(int first, int count = -1) const;
    // Index of the first occurrence at or after `start`, or -1.
    int Find(char c, int start = 0) const;
    int Find(const char *sub, int start = 0) const;
    int ReverseFind(char c) const;
    // Byte-wise, as std::string::compare: negative, zero or positive.
    int Compare(const char *other) const { return s_.compare(other != nullptr ? other : ""); }

    CString &operator+=(const char *text)
    {
        s_ += text != nullptr ? text : "";
        return *this;
    }
    CString &operator+=(const CString &text)
    {
        s_ += text.s_;
        return *this;
    }
    CString &operator+=(char c)
    {
        s_ += c;
        return *this;
    }

    friend CString operator+(const CString &a, const CString &b) { return CString(a.s_ + b.s_); }
    friend CString operator+(const CString &a, const char *b) { return CString(a.s_ + (b != nullptr ? b : "")); }
    friend CString operator+(const char *a, const CString &b) { return CString((a != nullptr ? a : "") + b.s_); }
    friend bool operator==(const CString &a, const CString &b) { return a.s_ == b.s_; }
    friend bool operator==(const CString &a, const char *b) { return a.s_ == (b != nullptr ? b : ""); }
    friend bool operator==(const char *a, const CString &b) { return b == a; }
    friend bool operator!=(const CString &a, const CString &b) { return !(a == b); }
    friend bool operator!=(const CString &a, const char *b) { return !(a == b); }
    friend bool operator!=(const char *a, const CString &b) { return !(b == a); }
    // Byte-wise ordering, so CString can key ordered containers.
    friend bool operator<(const CString &a, const CString &b) { return a.s_ < b.s_; }

private:
    std::string s_;
};
