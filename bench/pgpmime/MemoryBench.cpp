// Peak resident memory of opening a small compressed message that expands to 60 MiB (a short
// text and a base64 attachment):
// each run forks a child that opens the message once and reports its peak resident set
// (ru_maxrss, its high-water mark reset first) above what it held before, as a multiple of the plaintext's size.
#include "core/Address.h"
#include "openpgp/Cert.h"
#include "openpgp/Engine.h"
#include "pgpmime/Open.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Builds one PGP/MIME message with the gpg command line, then measures in a forked child how far
// opening it raises resident memory. Both the message and the engine with bob's secret key exist
// before the fork, so the child inherits them and neither is created between its two readings. The
// child sends one long in KiB through a pipe, with -1 standing for failure, and the parent turns
// it into counters. A failed gpg run shows up as an empty message, which skips the benchmark.
constexpr std::size_t k_plaintext_bytes = 60u * 1024u * 1024u;

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::string key_path(const std::string& name)
{
    return std::string(MAIL_SOURCE_DIR) + "/tests/data/pgp/" + name;
}

// A field of /proc/self/status in KiB ("VmRSS"); -1 when absent.
long status_kib(const std::string& field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // The colon belongs to the match, so a longer field name with the same start is not taken.
        // From "VmRSS:   5120 kB" strtol skips the blanks and stops at the unit, giving 5120.
        if (line.starts_with(field + ":"))
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return -1;
}

// A forked child inherits its parent's high-water mark; "5" in clear_refs resets it to the
// current resident size (Linux 4.0 and later).
void reset_peak()
{
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
}

// The message, made once with gpg: a text/plain entity of 60 MiB, zlib-compressed and encrypted to bob.
const std::string& expanding_message()
{
    // The lambda runs on the first call only; its result, empty after a failure too, serves the
    // later repetitions.
    static const std::string message = [] {
        char pattern[] = "/tmp/lp-pgp-mem-XXXXXX";
        std::string dir = mkdtemp(pattern);
        {
            // The enclosing block ends the stream's life, which flushes the file before gpg reads
            // it.
            std::ofstream out(dir + "/inner.eml", std::ios::binary);
            out << "Content-Type: multipart/mixed; boundary=\"m1\"\r\n\r\n--m1\r\n"
                   "Content-Type: text/plain; charset=utf-8\r\n\r\nThe log is attached.\r\n--m1\r\n"
                   "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"big.log\"\r\n"
                   "Content-Transfer-Encoding: base64\r\n\r\n";
            std::string line = "QSBsaW5lIG9mIHRoZSBleHBhbmRpbmcgYmVuY2htYXJrIGF0dGFjaG1lbnQsIHJlcGVhdGVkLg==\r\n";
            // A line is 76 characters plus CRLF, 78 bytes. The loop writes 806,596 of them,
            // 62,914,488 bytes, and stops because one more would pass 62,914,560.
            for (std::size_t written = 0; written + line.size() < k_plaintext_bytes; written += line.size())
                out << line;
            out << "--m1--\r\n";
        }
        std::string gpg = "gpg --batch --quiet --homedir " + dir;
        // The key is imported first because the home directory is new, and it carries no trust
        // there, hence "--trust-model always".
        std::string command = "chmod 700 " + dir + " && " + gpg + " --import " + key_path("bob.pub.asc")
            + " >/dev/null 2>&1 && " + gpg + " --trust-model always --compress-algo zlib -z 9 --armor --encrypt -r "
            + "bob@example.net < " + dir + "/inner.eml > " + dir + "/payload.asc";
        std::string payload;
        if (std::system(command.c_str()) == 0)
            payload = read_file(dir + "/payload.asc");
        // Runs after success and failure alike, and stops the agent before its home directory is
        // removed.
        std::string cleanup = "gpgconf --homedir " + dir + " --kill gpg-agent >/dev/null 2>&1; rm -rf " + dir;
        (void)std::system(cleanup.c_str());
        if (payload.empty())
            return std::string();
        return "From: alice@example.org\r\nTo: bob@example.net\r\nSubject: big\r\nMIME-Version: 1.0\r\n"
               "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"e1\"\r\n\r\n"
               "--e1\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n--e1\r\n"
               "Content-Type: application/octet-stream\r\n\r\n"
            + payload + "\r\n--e1--\r\n";
    }();
    return message;
}

void BM_Open_60MiB_Expansion_PeakRss(benchmark::State& state)
{
    const std::string& message = expanding_message();
    if (message.empty()) {
        state.SkipWithError("gpg could not make the message");
        return;
    }
    openpgp::PgpEngine bob;
    openpgp::install_identity(bob, openpgp::import_secret_cert(read_file(key_path("bob.sec.asc"))).value(),
        core::mailbox_address_new(std::nullopt, "bob", "example.net"));
    double peak_mib = 0;
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) {
            state.SkipWithError("pipe failed");
            return;
        }
        pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            // Must precede the baseline reading, or a peak reached by the parent while making the
            // message would count as growth.
            reset_peak();
            long before = status_kib("VmRSS");
            auto opened = pgpmime::open_message(bob, message, 1);
            if (!opened)
                std::fprintf(stderr, "open failed: %s\n", opened.error().diagnostic.value_or("").c_str());
            rusage usage {};
            getrusage(RUSAGE_SELF, &usage);
            // Exactly one attachment is required, so a message that opened incompletely is not
            // reported as a low peak. Linux gives both figures in KiB, so they subtract directly.
            long grown = opened && opened->message.attachments.size() == 1 ? usage.ru_maxrss - before : -1;
            ssize_t sent = write(fds[1], &grown, sizeof grown);
            // _exit skips the exit handlers and stdio buffers copied from the parent, which could
            // otherwise print benchmark output twice.
            _exit(sent == sizeof grown ? 0 : 1);
        }
        // With the parent's write end still open, a child that died before writing would leave the
        // read below waiting for ever.
        close(fds[1]);
        long grown = -1;
        if (read(fds[0], &grown, sizeof grown) != sizeof grown)
            grown = -1;
        close(fds[0]);
        int status = 0;
        waitpid(child, &status, 0);
        if (grown < 0) {
            state.SkipWithError("open failed in the child");
            return;
        }
        peak_mib = static_cast<double>(grown) / 1024.0;
    }
    state.counters["message_kib"] = static_cast<double>(message.size()) / 1024.0;
    state.counters["plaintext_mib"] = static_cast<double>(k_plaintext_bytes) / (1024.0 * 1024.0);
    state.counters["peak_rss_mib"] = peak_mib;
    // A growth of 122,880 KiB is 120 MiB, which over 60 MiB of plaintext gives 2.0.
    state.counters["peak_per_plaintext"] = peak_mib * 1024.0 * 1024.0 / static_cast<double>(k_plaintext_bytes);
}
// One iteration per repetition, since peak_mib keeps only the last child's figure.
BENCHMARK(BM_Open_60MiB_Expansion_PeakRss)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

} // namespace
