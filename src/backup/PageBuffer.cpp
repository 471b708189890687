/*
 * Keeps a byte buffer on anonymous private pages and tracks how far into them data may have been
 * written. Growth goes through reserve, which maps or remaps whole pages, while append and resize
 * only move the size and the dirty mark. The order size <= dirty <= capacity holds throughout, and
 * both wiping paths depend on it: shrink clears a tail, release clears up to the mark before
 * unmapping.
 */
#include "backup/PageBuffer.h"

#include "core/Wipe.h"

#include <algorithm>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace backup {

namespace {

std::size_t page_size() noexcept
{
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

std::size_t round_up(std::size_t n) noexcept
{
    const std::size_t page = page_size();
    return (n + page - 1) / page * page;
}

} // namespace

PageBuffer::~PageBuffer()
{
    release();
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr))
    , m_size(std::exchange(other.m_size, 0))
    , m_capacity(std::exchange(other.m_capacity, 0))
    , m_dirty(std::exchange(other.m_dirty, 0))
{
}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept
{
    if (this != &other) {
        release();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
        m_dirty = std::exchange(other.m_dirty, 0);
    }
    return *this;
}

void PageBuffer::release() noexcept
{
    if (!m_data)
        return;
    // Wipes up to the dirty mark, not the size, because resize can lower the size and leave old
    // bytes above it. Must come before munmap, after which the address is invalid.
    core::secure_wipe(m_data, m_dirty);
    ::munmap(m_data, m_capacity);
    m_data = nullptr;
    m_size = m_capacity = m_dirty = 0;
}

bool PageBuffer::reserve(std::size_t capacity) noexcept
{
    if (capacity <= m_capacity)
        return true;
    const std::size_t wanted = round_up(capacity);
    void* mapped = nullptr;
    if (!m_data)
        mapped = ::mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    else
        // The kernel moves the page table entries; the bytes themselves are not copied.
        mapped = ::mremap(m_data, m_capacity, wanted, MREMAP_MAYMOVE);
    if (mapped == MAP_FAILED)
        return false;
    m_data = static_cast<std::uint8_t*>(mapped);
    m_capacity = wanted;
    return true;
}

bool PageBuffer::append(std::string_view bytes) noexcept
{
    if (bytes.size() > m_capacity - m_size) {
        // An unsigned sum that wraps comes out below m_size, which is how the next check catches
        // it. With 4096-byte pages, a first append of 10 bytes reserves 1 MiB, and the next growth
        // asks for at least 1 + 0.5 + 1 = 2.5 MiB.
        const std::size_t needed = m_size + bytes.size();
        if (needed < m_size)
            return false;
        if (!reserve(std::max(needed, m_capacity + m_capacity / 2 + (std::size_t { 1 } << 20))))
            return false;
    }
    if (!bytes.empty())
        std::memcpy(m_data + m_size, bytes.data(), bytes.size());
    m_size += bytes.size();
    m_dirty = std::max(m_dirty, m_size);
    return true;
}

bool PageBuffer::resize(std::size_t size) noexcept
{
    if (!reserve(size))
        return false;
    m_size = size;
    m_dirty = std::max(m_dirty, m_size);
    return true;
}

void PageBuffer::shrink(std::size_t size) noexcept
{
    if (size >= m_size)
        return;
    core::secure_wipe(m_data + size, m_dirty - size);
    m_dirty = size;
    m_size = size;
    const std::size_t keep = round_up(size);
    // The mapping and capacity stay, so later appends need no new reserve. With 4096-byte pages,
    // shrinking to 5000 keeps 8192 bytes.
    if (keep < m_capacity)
        ::madvise(m_data + keep, m_capacity - keep, MADV_DONTNEED);
}

} // namespace backup
