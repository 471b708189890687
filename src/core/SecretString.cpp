#include "core/SecretString.h"

#include "core/Wipe.h"

#include <sodium.h>

namespace core {

SecretString::SecretString(std::string&& text) noexcept
    : m_text(std::move(text))
{
    secure_wipe(text);
}

SecretString::SecretString(std::string_view text)
    : m_text(text)
{
}

SecretString::SecretString(const SecretString& other)
    : m_text(other.m_text)
{
}

SecretString::SecretString(SecretString&& other) noexcept
    : m_text(std::move(other.m_text))
{
    secure_wipe(other.m_text);
}

SecretString& SecretString::operator=(const SecretString& other)
{
    if (this != &other) {
        clear();
        m_text = other.m_text;
    }
    return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept
{
    if (this != &other) {
        clear();
        m_text = std::move(other.m_text);
        secure_wipe(other.m_text);
    }
    return *this;
}

SecretString::~SecretString()
{
    secure_wipe(m_text);
}

void SecretString::clear() noexcept
{
    secure_wipe(m_text);
}

void SecretString::append(std::string_view more)
{
    if (m_text.size() + more.size() <= m_text.capacity()) {
        m_text.append(more);
        return;
    }
    std::string grown;
    grown.reserve((m_text.size() + more.size()) * 2);
    grown.append(m_text).append(more);
    secure_wipe(m_text);
    m_text = std::move(grown);
}

bool operator==(const SecretString& a, const SecretString& b) noexcept
{
    if (a.m_text.size() != b.m_text.size())
        return false;
    if (a.m_text.empty())
        return true;
    return sodium_memcmp(a.m_text.data(), b.m_text.data(), a.m_text.size()) == 0;
}

} // namespace core
