// Opening user-named paths: a table of file kinds (regular, missing, FIFO, device, socket, folder,
// link, NUL in the path) for reading and writing, and the durable writer meeting a FIFO at its
// temporary name. Calls that would wait on a FIFO are run beside a watchdog that opens the other
// end after a deadline, so a regression fails instead of hanging.
#include "core/RegularFile.h"
#include "core/AtomicFile.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using core::RegularFileFault;
using core::RegularFileMode;

class RegularFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "lp-regular-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override
    {
        for (int fd : m_sockets)
            ::close(fd);
        fs::remove_all(m_dir);
    }

    fs::path make(std::string_view kind)
    {
        fs::path path = m_dir / std::string(kind);
        if (kind == "regular") {
            std::ofstream(path) << "contents";
        } else if (kind == "fifo") {
            EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        } else if (kind == "folder") {
            fs::create_directory(path);
        } else if (kind == "socket") {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            m_sockets.push_back(fd);
        } else if (kind == "link_to_regular") {
            std::ofstream(m_dir / "target") << "through the link";
            fs::create_symlink(m_dir / "target", path);
        } else if (kind == "device") {
            return "/dev/null";
        }
        return path;
    }

    fs::path m_dir;
    std::vector<int> m_sockets;
};

/// Runs the call; when it has not returned after the deadline, opens both ends of the FIFO so
/// that it can, and reports the wait.
template<typename T> T without_waiting(const fs::path& fifo, std::function<T()> call, bool& waited)
{
    auto future = std::async(std::launch::async, std::move(call));
    waited = future.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
    if (waited) {
        int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        T result = future.get();
        ::close(writer);
        ::close(reader);
        return result;
    }
    return future.get();
}

struct OpenCase {
    std::string_view name;
    std::string_view kind;
    RegularFileMode mode;
    bool opens;
    RegularFileFault fault;
};

const OpenCase k_open_cases[] = {
    { "read_regular", "regular", RegularFileMode::Read, true, {} },
    { "read_missing", "missing", RegularFileMode::Read, false, RegularFileFault::Open },
    { "read_fifo", "fifo", RegularFileMode::Read, false, RegularFileFault::NotRegular },
    { "read_device", "device", RegularFileMode::Read, false, RegularFileFault::NotRegular },
    { "read_socket", "socket", RegularFileMode::Read, false, RegularFileFault::NotRegular },
    { "read_folder", "folder", RegularFileMode::Read, false, RegularFileFault::NotRegular },
    { "read_link_to_regular", "link_to_regular", RegularFileMode::Read, true, {} },
    { "write_regular", "regular", RegularFileMode::Write, true, {} },
    { "write_new", "missing", RegularFileMode::Write, true, {} },
    { "write_fifo", "fifo", RegularFileMode::Write, false, RegularFileFault::NotRegular },
    { "write_device", "device", RegularFileMode::Write, false, RegularFileFault::NotRegular },
    { "write_socket", "socket", RegularFileMode::Write, false, RegularFileFault::NotRegular },
    { "write_folder", "folder", RegularFileMode::Write, false, RegularFileFault::NotRegular },
};

class OpenKinds : public RegularFileTest, public testing::WithParamInterface<OpenCase> { };

TEST_P(OpenKinds, OpensOnlyRegularFilesAndNeverWaits)
{
    const OpenCase& c = GetParam();
    fs::path path = make(c.kind);
    bool waited = false;
    auto opened = without_waiting<std::expected<core::FileHandle, core::RegularFileError>>(
        path, [&] { return core::open_regular_file(path, c.mode); }, waited);
    EXPECT_FALSE(waited) << "the open waited";
    ASSERT_EQ(opened.has_value(), c.opens) << (opened ? "" : opened.error().text());
    if (!c.opens) {
        EXPECT_EQ(opened.error().fault, c.fault);
        EXPECT_FALSE(opened.error().text().empty());
        return;
    }
    if (c.mode == RegularFileMode::Write) {
        ASSERT_EQ(::write(opened->fd(), "new", 3), 3);
        ASSERT_TRUE(opened->close());
        std::ifstream in(path);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new") << "written whole, old contents cut";
    } else {
        char buffer[64];
        EXPECT_GT(::read(opened->fd(), buffer, sizeof buffer), 0);
        EXPECT_EQ(::fcntl(opened->fd(), F_GETFL) & O_NONBLOCK, 0) << "handed back as an ordinary descriptor";
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, OpenKinds, testing::ValuesIn(k_open_cases),
    [](const testing::TestParamInfo<OpenCase>& param) { return std::string(param.param.name); });

TEST_F(RegularFileTest, APathWithANulIsRefusedBeforeAnyCall)
{
    make("regular");
    std::string cut = (m_dir / "regular").string() + std::string(1, '\0') + ".txt";
    auto read = core::open_regular_file(cut, RegularFileMode::Read);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().fault, RegularFileFault::HoldsNul);
    auto written
        = core::open_regular_file(std::string(m_dir / "n") + std::string(1, '\0') + "x", RegularFileMode::Write);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().fault, RegularFileFault::HoldsNul);
    EXPECT_FALSE(fs::exists(m_dir / "n"));
    EXPECT_EQ(core::check_regular_or_new(cut).error().fault, RegularFileFault::HoldsNul);
}

TEST_F(RegularFileTest, ALinkIsRefusedWhenAsked)
{
    fs::path link = make("link_to_regular");
    auto opened = core::open_regular_file(link, RegularFileMode::Write, 0600, core::Symlinks::Refuse);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().fault, RegularFileFault::Open);
    EXPECT_EQ(opened.error().error, ELOOP);
}

TEST_F(RegularFileTest, ReplacedPathsPassWhenRegularOrMissing)
{
    EXPECT_TRUE(core::check_regular_or_new(make("regular")));
    EXPECT_TRUE(core::check_regular_or_new(m_dir / "missing"));
    EXPECT_EQ(core::check_regular_or_new(make("fifo")).error().fault, RegularFileFault::NotRegular);
    EXPECT_EQ(core::check_regular_or_new(make("device")).error().fault, RegularFileFault::NotRegular);
}

TEST_F(RegularFileTest, TheDurableWriterRefusesAFifoAtItsTemporaryNameAndLeavesIt)
{
    auto target = m_dir / "f.json";
    std::ofstream(target) << "old";
    fs::path fifo = m_dir / "f.json.tmp";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    bool waited = false;
    auto written = without_waiting<std::expected<void, core::AtomicWriteError>>(
        fifo, [&] { return core::write_file_durably(target, "new"); }, waited);
    EXPECT_FALSE(waited) << "the writer waited on the FIFO";
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().stage, core::AtomicWriteStage::BeforeRename);
    EXPECT_EQ(written.error().step, core::AtomicWriteStep::Create);
    EXPECT_TRUE(written.error().not_regular);
    EXPECT_FALSE(written.error().text().empty());
    EXPECT_TRUE(fs::is_fifo(fifo)) << "what was refused is left in place";
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
}

} // namespace
