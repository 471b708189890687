// A set of ids claimed by whoever runs work for them, shared by the threads of the process: a
// claim succeeds once until it is released, so two runs never work on one id at the same time.
#pragma once

#include <mutex>
#include <set>

namespace core {

template<typename Id> class IdClaims {
public:
    /// True when the id was free and is now claimed by the caller.
    bool claim(const Id& id)
    {
        std::lock_guard lock(m_mutex);
        return m_ids.insert(id).second;
    }
    void release(const Id& id)
    {
        std::lock_guard lock(m_mutex);
        m_ids.erase(id);
    }

private:
    std::mutex m_mutex;
    std::set<Id> m_ids;
};

} // namespace core
