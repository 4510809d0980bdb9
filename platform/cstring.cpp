// CString operations.
#include "cstring.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Measures first with a copy of the argument list, because vsnprintf consumes the list it reads. A
// negative count means formatting failed, and the text becomes empty. Otherwise the buffer holds n
// characters plus the terminator that vsnprintf writes, and the terminator is then cut off.
void CString::Format(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) {
        s_.clear();
    } else {
        std::string out(std::size_t(n) + 1, '\0');
        std::vsnprintf(out.data(), out.size(), format, args);
        out.resize(std::size_t(n));
        s_ = std::move(out);
    }
    va_end(args);
}

// A count past the end returns the whole text, since substr stops at the end.
CString CString::Left(int count) const
{
    if (count <= 0)
        return CString();
    return CString(s_.substr(0, std::size_t(count)));
}

// For example, "abcdef".Right(2) takes substr(6 - 2), which is "ef"; any count at or past the
// length returns the whole text.
CString CString::Right(int count) const
{
    if (count <= 0)
        return CString();
    if (std::size_t(count) >= s_.size())
        return *this;
    return CString(s_.substr(s_.size() - std::size_t(count)));
}

// A negative start counts as 0, and a negative count runs to the end. A start at or past the end,
// or a count of 0, gives an empty text.
CString CString::Mid(int first, int count) const
{
    if (first < 0)
        first = 0;
    if (std::size_t(first) >= s_.size() || count == 0)
        return CString();
    return CString(s_.substr(std::size_t(first), count < 0 ? std::string::npos : std::size_t(count)));
}

int CString::Find(char c, int start) const
{
    if (start < 0 || std::size_t(start) >= s_.size())
        return -1;
    std::size_t at = s_.find(c, std::size_t(start));
    return at == std::string::npos ? -1 : int(at);
}

// Unlike the char search, a start equal to the length is allowed, so an empty substring is found
// at the end.
int CString::Find(const char *sub, int start) const
{
    if (sub == nullptr || start < 0 || std::size_t(start) > s_.size())
        return -1;
    std::size_t at = s_.find(sub, std::size_t(start));
    return at == std::string::npos ? -1 : int(at);
}

// Searches the whole text from the end; -1 when the character is absent.
int CString::ReverseFind(char c) const
{
    std::size_t at = s_.rfind(c);
    return at == std::string::npos ? -1 : int(at);
}
