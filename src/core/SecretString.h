// SecretString: the one text type for passwords, passphrases, PINs and recovery codes. Its whole
// allocation is wiped whenever the text is replaced, moved out or released, so a secret leaves no
// copy behind in freed memory. It never prints itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

class SecretString {
public:
    SecretString() noexcept = default;
    /// Takes the text over and wipes what is left in the argument (a short text lives inside it).
    explicit SecretString(std::string&& text) noexcept;
    /// Copies the text.
    explicit SecretString(std::string_view text);
    explicit SecretString(const char* text)
        : SecretString(std::string_view(text))
    {
    }
    SecretString(const SecretString& other);
    SecretString(SecretString&& other) noexcept;
    SecretString& operator=(const SecretString& other);
    SecretString& operator=(SecretString&& other) noexcept;
    ~SecretString();

    std::string_view view() const noexcept { return m_text; }
    const char* data() const noexcept { return m_text.data(); }
    /// A NUL-terminated pointer for C interfaces.
    const char* c_str() const noexcept { return m_text.c_str(); }
    std::size_t size() const noexcept { return m_text.size(); }
    bool empty() const noexcept { return m_text.empty(); }

    /// Wipes the whole allocation and empties the text.
    void clear() noexcept;
    /// Appends, wiping the old allocation first when the text has to grow.
    void append(std::string_view more);

    /// Compares every byte without early exit (lengths may differ, which ends the comparison).
    friend bool operator==(const SecretString& a, const SecretString& b) noexcept;

private:
    std::string m_text;
};

} // namespace core
