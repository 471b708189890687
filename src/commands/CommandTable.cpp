// The one table of the 57 commands: arguments in decoding order, gate, kind and body. A command
// without a body answers Internal "commands.not_built".
#include "commands/Bodies.h"
#include "commands/Compose.h"
#include "commands/ServerCommands.h"
#include "commands/ServerReads.h"

#include <initializer_list>

namespace commands {

namespace {

using K = CommandKind;
using G = Gate;
namespace b = bodies;
namespace s = server;

// Pairs a name with a kind and a null decoder; of these helpers, the two for records alone supply
// a decoder. The place of the result in a command's list is the index its body reads by, so the
// accountId listed first is c.text(0) in the bulk bodies.
constexpr ArgSpec text(std::string_view name)
{
    return { name, ArgKind::Text, nullptr };
}
constexpr ArgSpec opt_text(std::string_view name)
{
    return { name, ArgKind::OptText, nullptr };
}
constexpr ArgSpec u32(std::string_view name)
{
    return { name, ArgKind::Uint32, nullptr };
}
// The bulk bodies fetch this one by number too: c.opt_u32(3) for messages_set_flags_bulk and
// messages_delete_bulk, but c.opt_u32(4) for messages_move_bulk, where toMailbox stands before it.
// Inserting an argument ahead of it means changing the index in the body as well.
constexpr ArgSpec opt_u32(std::string_view name)
{
    return { name, ArgKind::OptUint32, nullptr };
}
constexpr ArgSpec i64(std::string_view name)
{
    return { name, ArgKind::Int64, nullptr };
}
constexpr ArgSpec opt_i64(std::string_view name)
{
    return { name, ArgKind::OptInt64, nullptr };
}
constexpr ArgSpec flag(std::string_view name)
{
    return { name, ArgKind::Bool, nullptr };
}
// Bodies take this list with c.uids(i); both bulk commands that use it have it at index 2, after
// the account and the mailbox.
constexpr ArgSpec uid_list(std::string_view name)
{
    return { name, ArgKind::ListUint32, nullptr };
}
// The decoder hides its result in a std::any, so the compiler can't check that the body asks for
// the same type. decode_bulk_flags packs a FlagUpdates and messages_set_flags_bulk reads
// c.record<FlagUpdates>(2); changing one side alone still compiles and shows up only when the
// command runs.
constexpr ArgSpec record(std::string_view name, RecordDecoder decoder)
{
    return { name, ArgKind::Record, decoder };
}
// Same pairing of decoder and body as for a required record. The filters of messages_search are
// its one use in the table.
constexpr ArgSpec opt_record(std::string_view name, RecordDecoder decoder)
{
    return { name, ArgKind::OptRecord, decoder };
}

// Builds the entry for a body that returns its result directly, without a coroutine. uses_state is
// true unless the entry says otherwise; provider_preset and attachment_suggested_name are the two
// that pass false, so a new body that reads c.state must leave the default alone.
CommandSpec command(std::string_view name, K kind, G gate, SyncBody body, std::initializer_list<ArgSpec> args,
    bool uses_state = true)
{
    CommandSpec spec;
    // The names in the table are string literals, which live as long as the program, so a view of
    // one stays valid in the stored table.
    spec.name = name;
    spec.kind = kind;
    spec.gate = gate;
    spec.uses_state = uses_state;
    spec.body = body;
    // Copies the arguments in written order and counts them, so the position in the braces becomes
    // the index in spec.args. The longest list is that of message_set_flags with seven entries,
    // and spec.args needs room for at least that many.
    for (const auto& a : args)
        spec.args[spec.arg_count++] = a;
    return spec;
}

// Builds the entry for a coroutine body. The gate is fixed to G::Yes and uses_state keeps its
// default, so a command that needs another gate can't be declared through this helper.
CommandSpec task(std::string_view name, TaskBody body, std::initializer_list<ArgSpec> args)
{
    // The null synchronous body is replaced by the task set on the next line, so an entry made
    // here carries a task and no body, while one made by command() alone has it the other way
    // round.
    CommandSpec spec = command(name, K::Task, G::Yes, nullptr, args);
    spec.task = body;
    return spec;
}

std::vector<CommandSpec> build_table()
{
    // Argument order differs between similar commands and must match the body: attachment_get
    // takes a required expectedUidValidity before uid, while message_get takes an optional one
    // after it. G::Key is given to applock_disarm and applock_recovery_code only. Names must be
    // unique, since lookup stops at the first match and a second entry of the same name would
    // never be reached.
    return {
        command("accounts_list", K::Inline, G::No, &b::accounts_list, {}),
        task("account_add", &s::account_add, { record("input", &s::decode_account_setup) }),
        command("account_remove", K::Inline, G::Yes, &b::account_remove, { text("accountId") }),
        task("account_set_password", &b::account_set_password, { text("accountId"), text("password") }),
        command("provider_preset", K::Inline, G::No, &b::provider_preset, { text("address") }, false),
        command("applock_status", K::Handler, G::No, &b::applock_status, {}),
        command("applock_arm", K::Handler, G::No, &b::applock_arm, { text("pin") }),
        command("applock_unlock", K::Handler, G::No, &b::applock_unlock,
            { text("secret"), record("factor", &b::decode_unlock_factor) }),
        command("applock_lock", K::Handler, G::No, &b::applock_lock, {}),
        command("applock_disarm", K::Handler, G::Key, &b::applock_disarm, {}),
        command("applock_reset", K::Handler, G::No, &b::applock_reset, {}),
        command("applock_recovery_code", K::Inline, G::Key, &b::applock_recovery_code, {}),
        command("settings_get", K::Handler, G::No, &b::settings_get, {}),
        // Gated, unlike the other lock-screen-safe commands: a locked window must not switch the
        // auto-lock off.
        command("settings_set", K::Handler, G::Yes, &b::settings_set, { record("settings", &b::decode_settings) }),
        task("mailboxes_list", &mailboxes_list, { text("accountId") }),
        task("mailbox_sync", &mailbox_sync, { text("accountId"), opt_text("mailbox"), opt_u32("limit") }),
        task("mailbox_archive_name", &b::mailbox_archive_name, { text("accountId") }),
        task("messages_list", &messages_list, { text("accountId"), opt_text("mailbox"), opt_u32("limit") }),
        task("messages_search", &messages_search,
            { text("accountId"), opt_text("mailbox"), text("query"), opt_u32("limit"),
                opt_record("filters", &decode_search_filters) }),
        task("message_get", &s::message_get,
            { text("accountId"), text("mailbox"), u32("uid"), opt_u32("expectedUidValidity") }),
        task("message_set_flags", &s::message_set_flags,
            { text("accountId"), text("mailbox"), u32("uid"), flag("seen"), flag("flagged"), flag("answered"),
                opt_u32("expectedUidValidity") }),
        task("message_move", &s::message_move,
            { text("accountId"), text("mailbox"), u32("uid"), text("toMailbox"), opt_u32("expectedUidValidity") }),
        task("message_delete", &s::message_delete,
            { text("accountId"), text("mailbox"), u32("uid"), opt_u32("expectedUidValidity") }),
        task("messages_set_flags_bulk", &b::messages_set_flags_bulk,
            { text("accountId"), text("mailbox"), record("updates", &b::decode_bulk_flags),
                opt_u32("expectedUidValidity") }),
        task("messages_move_bulk", &b::messages_move_bulk,
            { text("accountId"), text("mailbox"), uid_list("uids"), text("toMailbox"), opt_u32("expectedUidValidity") }),
        task("messages_delete_bulk", &b::messages_delete_bulk,
            { text("accountId"), text("mailbox"), uid_list("uids"), opt_u32("expectedUidValidity") }),
        task("attachment_get", &b::attachment_get,
            { text("accountId"), text("mailbox"), u32("expectedUidValidity"), u32("uid"), u32("index") }),
        task("attachment_save", &b::attachment_save,
            { text("accountId"), text("mailbox"), u32("expectedUidValidity"), u32("uid"), u32("index"),
                text("destination") }),
        command("attachment_suggested_name", K::Inline, G::No, &b::attachment_suggested_name, { text("name") }, false),
        task("message_send", &s::message_send, { record("compose", &decode_compose) }),
        task("message_save_draft", &s::message_save_draft, { record("compose", &decode_compose) }),
        command("message_send_later", K::Handler, G::Yes, &b::message_send_later,
            { record("compose", &decode_compose), opt_i64("sendAt") }),
        command("outbox_list", K::Handler, G::Yes, &b::outbox_list, { text("accountId") }),
        command("outbox_withdraw", K::Handler, G::Yes, &b::outbox_withdraw, { text("outboxId") }),
        command("outbox_reschedule", K::Inline, G::Yes, &b::outbox_reschedule, { text("outboxId"), opt_i64("sendAt") }),
        task("outbox_send_now", &s::outbox_send_now, { text("accountId") }),
        command("messages_snooze", K::Handler, G::Yes, &b::messages_snooze,
            { text("accountId"), text("mailbox"), u32("uidValidity"), record("targets", &b::decode_snooze_targets),
                i64("until") }),
        command("message_unsnooze", K::Inline, G::Yes, &b::message_unsnooze,
            { text("accountId"), text("mailbox"), u32("uidValidity"), u32("uid") }),
        command("snoozed_list", K::Handler, G::Yes, &b::snoozed_list, { text("accountId") }),
        command("contacts_list", K::Handler, G::Yes, &b::contacts_list, {}),
        command("contacts_autocomplete", K::Handler, G::Yes, &b::contacts_autocomplete, { text("prefix") }),
        command("contacts_save", K::Handler, G::Yes, &b::contacts_save, { record("input", &b::decode_contact_input) }),
        command("contacts_remove", K::Handler, G::Yes, &b::contacts_remove, { text("id") }),
        command("identities_list", K::Handler, G::Yes, &b::identities_list, { text("accountId") }),
        command("identities_set", K::Handler, G::Yes, &b::identities_set,
            { text("accountId"), record("aliases", &b::decode_aliases) }),
        command("pgp_peer_keys", K::Handler, G::Yes, &b::pgp_peer_keys, { text("accountId") }),
        command("pgp_import_peer_key", K::Inline, G::Yes, &b::pgp_import_peer_key,
            { record("input", &b::decode_pgp_import) }),
        command("pgp_verify_peer_key", K::Handler, G::Yes, &b::pgp_verify_peer_key,
            { record("input", &b::decode_pgp_verify) }),
        command("pgp_distrust_peer_key", K::Handler, G::Yes, &b::pgp_distrust_peer_key,
            { text("accountId"), text("address") }),
        command("pgp_own_fingerprint", K::Handler, G::Yes, &b::pgp_own_fingerprint, { text("accountId") }),
        command("rules_get", K::Inline, G::Yes, &b::rules_get, {}),
        command("rules_set", K::Handler, G::Yes, &b::rules_set, { record("rules", &b::decode_rule_set) }),
        command("rules_folders", K::Handler, G::Yes, &b::rules_folders, { text("accountId") }),
        task("rules_run", &b::rules_run, { text("accountId"), text("mailbox") }),
        task("backup_export", &b::backup_export, { text("passphrase"), text("destination") }),
        command("backup_can_restore", K::Handler, G::Yes, &b::backup_can_restore, {}),
        task("backup_restore", &b::backup_restore, { text("source"), text("passphrase") }),
    };
}

} // namespace

// The table is built on the first call, which C++ makes safe even when threads race for it, and is
// not changed afterwards. The span and pointers into it therefore stay valid until the program
// ends.
std::span<const CommandSpec> command_table()
{
    static const std::vector<CommandSpec> s_table = build_table();
    return s_table;
}

const CommandSpec* find_command(std::string_view name)
{
    // The bounds are the lengths of the shortest and longest names in the table: rules_get has 9
    // characters and attachment_suggested_name has 25. A new command with a name outside this
    // range would be listed but never found until the bounds are widened.
    if (name.size() < 9 || name.size() > 25)
        return nullptr;
    // A linear scan in table order. The result points into the static table, so callers neither
    // own nor free it.
    for (const auto& spec : command_table()) {
        // The match is exact and case-sensitive; comparing the sizes first passes over most
        // entries without looking at their characters.
        if (spec.name.size() == name.size() && spec.name == name)
            return &spec;
    }
    // An unknown name gives null, the same answer as a name of impossible length, so the caller
    // has to test the pointer before using it.
    return nullptr;
}

} // namespace commands
