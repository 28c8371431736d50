// MD5 digests as 32 lower-case hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

// Digest of the file's bytes, read in blocks of 1 MiB. Empty when the file
// cannot be opened or read, or is empty. Never logs; blocks the calling thread
// for the whole file.
std::string file_md5(const std::u16string& path);

// Digest of the bytes; empty only if the hash cannot be computed.
std::string password_digest(std::string_view bytes);
