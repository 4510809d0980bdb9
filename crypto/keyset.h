// Key sets (PKCS #15 key files) of the crypto layer: internal interface.
#pragma once

namespace cryptlayer {

// Longest password and label the key-set calls take, in bytes.
constexpr int kMaxKeysetPassword = 1024;
constexpr int kMaxKeysetLabel = 1024;

}  // namespace cryptlayer
