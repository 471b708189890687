// The restore's reading in bounded memory, measured as the growth of the peak resident set of a
// child process: a backup several times the bound is read message by message without the file,
// its payload or its plaintext ever in memory, every message coming back as written; a small
// sealed payload that would expand into a tree many times its file's size is refused with the
// tree's fault once the tree reaches the budget, within the budget's memory.
#include "BackupSupport.h"

#include "backup/Archive.h"
#include "core/Log.h"
#include "store/Messages.h"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __sanitizer_purge_allocator();
#else
#include <malloc.h>
#endif

namespace backup::testing {
namespace {

constexpr std::string_view k_memory_pass = "memory test passphrase";

long peak_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:"))
            return std::atol(line.c_str() + 6);
    return -1;
}

// Freed memory goes back to the system (the sanitizer's quarantine included), so the peak shows
// what is held, not what was once churned through.
void give_back_freed()
{
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_purge_allocator();
#else
    ::malloc_trim(0);
#endif
}

struct ChildRun {
    bool ok = false;
    double growth_mib = 0;
};

// Runs `work` in a forked child whose peak is reset first; its verdict and the growth of its
// peak resident set come back over a pipe.
ChildRun in_child(const std::function<bool()>& work)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        give_back_freed();
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        const long before = peak_kib();
        ChildRun run;
        run.ok = work();
        give_back_freed();
        run.growth_mib = static_cast<double>(peak_kib() - before) / 1024.0;
        (void)!::write(fds[1], &run, sizeof run);
        ::_exit(0);
    }
    ::close(fds[1]);
    ChildRun run;
    const bool got = ::read(fds[0], &run, sizeof run) == static_cast<ssize_t>(sizeof run);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(got && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return run;
}

std::string body_of(int i, std::size_t size)
{
    std::string text(size, 'a' + static_cast<char>(i % 26));
    text.replace(0, std::to_string(i).size(), std::to_string(i));
    return text;
}

class BackupMemory : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = test_dir("");
        fs::create_directories(m_root);
    }
    void TearDown() override { fs::remove_all(m_root); }

    // A backup of `count` messages whose bodies take `size` bytes each, sealed as it is written.
    fs::path write_large(int count, std::size_t size)
    {
        auto parts = seal_parts_new(k_memory_pass, small_kdf());
        EXPECT_TRUE(parts);
        std::FILE* spill = std::tmpfile();
        StreamedSeal sealed(*parts, ::dup(::fileno(spill)));
        std::fclose(spill);
        PayloadWriter& writer = sealed.writer();
        EXPECT_TRUE(writer.accounts({}));
        EXPECT_TRUE(writer.mailboxes({}));
        for (int i = 0; i < count; ++i) {
            store::Message m;
            m.id = core::uuid_v4_bytes();
            m.account_id = core::uuid_v4_bytes();
            m.mailbox_id = core::uuid_v4_bytes();
            m.thread_id = core::uuid_v4_bytes();
            m.subject = "message " + std::to_string(i) + " \" ] } , [";
            m.date_received = i;
            store::MessageBody body;
            body.text = body_of(i, size + static_cast<std::size_t>(i));
            m.body = body;
            EXPECT_TRUE(writer.message(m));
        }
        EXPECT_TRUE(writer.finish({}, store::RuleSet {}, {}, { { std::string(k_keyring_extension), "[]" } }));
        EXPECT_TRUE(sealed.finish(1700000000));
        const fs::path file = m_root / "large.lumenpostbackup";
        std::ofstream out(file, std::ios::binary);
        EXPECT_TRUE(sealed.write([&](std::string_view piece) {
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
            return bool(out);
        }));
        return file;
    }

    fs::path m_root;
};

TEST_F(BackupMemory, LargeBackupIsReadWithinAFractionOfItsSize)
{
    constexpr int k_count = 96;
    constexpr std::size_t k_body = 512 * 1024;
    const fs::path file = write_large(k_count, k_body);
    const double file_mib = static_cast<double>(fs::file_size(file)) / 1048576.0;
    ASSERT_GT(file_mib, 80.0);

    const ChildRun run = in_child([&] {
        auto opened = open_backup_source(file, k_memory_pass);
        if (!opened) {
            ADD_FAILURE() << opened.error().diagnostic.value_or("");
            return false;
        }
        int read = 0;
        while (true) {
            auto message = opened->next_message();
            if (!message) {
                ADD_FAILURE() << message.error().diagnostic.value_or("");
                return false;
            }
            if (!*message)
                break;
            const store::Message& m = **message;
            if (m.date_received != read || !m.body || m.body->text != body_of(read, k_body + static_cast<std::size_t>(read))
                || m.subject != "message " + std::to_string(read) + " \" ] } , [") {
                ADD_FAILURE() << "message " << read << " differs";
                return false;
            }
            ++read;
            give_back_freed();
        }
        return read == k_count && opened->manifest().counts.messages == static_cast<std::uint64_t>(k_count);
    });
    EXPECT_TRUE(run.ok);
    std::printf("reading a %.1f MiB backup: peak grew %.1f MiB\n", file_mib, run.growth_mib);
    // The whole file alone would be more than 80 MiB. What the reading holds is some 20 MiB
    // here: the key derivation's 8 MiB, the pieces of the passes and one message with its tree
    // (the sanitizer's quarantine and shadow included).
    EXPECT_LT(run.growth_mib, 48.0) << "file " << file_mib << " MiB";
}

// A payload that holds `values` zeros in one array at `where`, correctly sealed.
std::string expanding_payload(std::size_t values, bool in_a_message)
{
    std::string zeros = "[0";
    zeros.reserve(2 * values + 2);
    for (std::size_t i = 1; i < values; ++i)
        zeros += ",0";
    zeros += "]";
    std::string message;
    if (in_a_message) {
        store::Message m;
        m.id = core::uuid_v4_bytes();
        m.account_id = core::uuid_v4_bytes();
        m.mailbox_id = core::uuid_v4_bytes();
        m.thread_id = core::uuid_v4_bytes();
        message = *store::message_to_json(m);
        message.insert(1, "\"x\":" + zeros + ",");
    }
    return "{\"accounts\":[],\"mailboxes\":[],\"messages\":[" + message + "],\"contacts\":[],\"rules\":{\"rules\":[]}"
        + (in_a_message ? std::string() : ",\"x\":" + zeros) + "}";
}

TEST_F(BackupMemory, PayloadExpandingFarBeyondItsFileIsRefusedWithinTheBudget)
{
    // 2^22 values in about 8 MiB of text would be a tree of some 600 MiB.
    constexpr std::size_t k_values = std::size_t { 1 } << 22;
    struct Case {
        const char* name;
        bool in_a_message;
    };
    for (const Case c : { Case { "in a message", true }, Case { "beside the lists", false } }) {
        SCOPED_TRACE(c.name);
        BackupCounts counts;
        counts.messages = c.in_a_message ? 1 : 0;
        const fs::path file = m_root / "expanding";
        spit(file, seal_plaintext(expanding_payload(k_values, c.in_a_message), counts, k_memory_pass));
        const double file_mib = static_cast<double>(fs::file_size(file)) / 1048576.0;

        const ChildRun run = in_child([&] {
            std::FILE* log = std::tmpfile();
            core::log_install(core::log_filter_parse("error"), false, log);
            auto opened = open_backup_source(file, k_memory_pass);
            core::Result<std::optional<store::Message>> first = std::optional<store::Message> {};
            if (opened)
                first = opened->next_message();
            core::log_install(core::log_filter_parse("off"), false, nullptr);
            std::fflush(log);
            std::rewind(log);
            std::string text(4096, '\0');
            text.resize(std::fread(text.data(), 1, text.size(), log));
            std::fclose(log);
            if (opened && first) {
                ADD_FAILURE() << "the payload was read";
                return false;
            }
            const auto& error = opened ? first.error() : opened.error();
            EXPECT_EQ(error.diagnostic.value_or(""), "store.backup.payload_unreadable");
            EXPECT_NE(text.find("tree too large"), std::string::npos) << text;
            return error.diagnostic.value_or("") == "store.backup.payload_unreadable"
                && text.find("tree too large") != std::string::npos;
        });
        EXPECT_TRUE(run.ok);
        std::printf("refusing a %.1f MiB backup (%s): peak grew %.1f MiB\n", file_mib, c.name, run.growth_mib);
        // The budget is the file's size and 32 MiB; the array's earlier rooms, the record's text
        // and the sanitizer's quarantine and shadow come on top (some 130-150 MiB in all here).
        // Unbounded, the tree alone would take more than 600 MiB.
        EXPECT_LT(run.growth_mib, 4 * (file_mib + 32) + 16) << "file " << file_mib << " MiB";
    }
}

} // namespace
} // namespace backup::testing
