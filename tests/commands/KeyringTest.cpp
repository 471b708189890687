// The harness over the real Secret Service of a private gnome-keyring session: account_remove
// given the id in capitals deletes the password stored under the canonical id, which secret-tool
// no longer finds; while the lock is locked the same call leaves the entry alone.
#include "../credentials/KeyringSession.h"
#include "Harness.h"


#include <cstdio>

namespace commands {
namespace {

using namespace commands::testing;

// Stores a password through the application's own credential backend and reads it back through a
// separate secret-tool process, so the check does not depend on the code under test. tool_lookup
// folds the two possible results into one string: the secret itself, or "<exit N>" when the lookup
// fails. The test then goes through a fixed order: store, lock, refused removal, unlock, accepted
// removal, with a lookup after both removals.
std::string tool_lookup(const std::string& user)
{
    // The single quotes pass the id as one shell word, so the id must not hold a quote itself; the
    // hex digits and hyphens of a UUID text do not.
    std::string command = "secret-tool lookup service com.penumbrix.mail user '" + user + "' 2>/dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[256];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    int status = ::pclose(pipe);
    // The exit status becomes part of the text, so a missing entry reads "<exit 1>" and cannot be
    // taken for an empty password.
    return status == 0 ? out : "<exit " + std::to_string(WEXITSTATUS(status)) + ">";
}

class CommandsKeyringIntegration : public ::testing::Test {
protected:
    void SetUp() override { LP_REQUIRE_KEYRING(); }
};

TEST_F(CommandsKeyringIntegration, AccountRemoveDeletesThePasswordUnderTheCanonicalId)
{
    Harness h(credentials::secret_service_backend());
    h.register_state();
    store::Account account;
    account.id = core::uuid_v4_bytes();
    account.display_name = "A";
    account.email_address = core::mailbox_address_new(std::nullopt, "a", "example.org");
    account.imap = { "imap.example.org", 993, store::TlsMode::Implicit, "a", store::AuthMethod::Password };
    account.smtp = { "smtp.example.org", 465, store::TlsMode::Implicit, "a", store::AuthMethod::Password };
    account.credential_reference = store::uuid_text(account.id);
    ASSERT_TRUE(h.state().accounts->insert(account));
    std::string id = store::uuid_text(account.id);
    ASSERT_TRUE(credentials::credential_set(h.state().pgp->credentials(), id, core::SecretString("s3cret")));
    ASSERT_EQ(tool_lookup(id), "s3cret");

    // Changes just a to f: "6f1a-" becomes "6F1A-", while digits and hyphens stay as they are.
    std::string upper = id;
    for (char& ch : upper)
        ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);

    ASSERT_TRUE(h.call("applock_arm", R"({"pin":"2468"})").ok);
    ASSERT_TRUE(h.call("applock_lock").ok);
    Reply locked = h.call("account_remove", R"({"accountId":")" + upper + "\"}");
    EXPECT_FALSE(locked.ok);
    EXPECT_EQ(tool_lookup(id), "s3cret");
    ASSERT_TRUE(h.call("applock_unlock", R"({"secret":"2468","factor":"pin"})").ok);

    EXPECT_EQ(h.call("account_remove", R"({"accountId":")" + upper + "\"}"), resolved("null"));
    EXPECT_EQ(tool_lookup(id), "<exit 1>");
    EXPECT_EQ(h.call("accounts_list"), resolved("[]"));
}

} // namespace
} // namespace commands
