// The message search command: with filters, the local full-text index only; with a blank query,
// the folder's newest messages from the server; otherwise UID SEARCH TEXT on the server and a
// metadata fetch of exactly the kept hits (a UID set, never the range between them), falling
// back to the local index when the server is passingly unreachable.
#include "commands/ServerReads.h"

#include "commands/ServerFrame.h"

#include "core/Log.h"
#include "core/Utf8.h"
#include "imap/Commands.h"
#include "imap/Fetch.h"
#include "imap/Store.h"
#include "mailops/AccountView.h"

#include <algorithm>

namespace commands {

namespace json = core::json;

namespace {

constexpr std::string_view k_server_search_target = "penumbrix_mail_desktop::commands";

bool server_search_passing(const core::MailError& error)
{
    return error.retryable == core::RetryClass::Transient || error.retryable == core::RetryClass::AfterDelay;
}

bool filters_in_use(const mailops::SearchFilters& f)
{
    return f.sender || f.recipient || f.date_from || f.date_to;
}

// Nothing when the folder is not stored (a failed look-up is logged by the cache and counts as
// not stored); a failed search is logged here.
std::optional<core::Result<std::vector<mailops::MessageSummary>>> search_local_index(app::AppState& state,
    const store::Uuid& account_id, const std::string& mailbox, std::string_view query,
    const mailops::SearchFilters& filters, std::uint32_t limit)
{
    auto folder = mailops::mailbox_cache_resolve(*state.mailboxes, account_id, mailbox);
    if (!folder)
        return std::nullopt;
    auto found = mailops::message_cache_search(
        *state.messages, account_id, folder->id, folder->uid_validity.value_or(0), query, filters, limit);
    if (!found)
        core::log_warn(
            k_server_search_target, "messages_search.local_index_failed", { { "error", core::mail_error_debug(found.error()) } });
    return found;
}

// SELECT, UID SEARCH and the fetch of the kept hits on an open session.
asio::awaitable<core::Result<std::vector<mailops::MessageSummary>>> search_selected(
    imap::ImapSession& session, std::string mailbox, std::string query, std::uint32_t limit)
{
    auto status = co_await imap::imap_select(session, std::move(mailbox));
    if (!status)
        co_return std::unexpected(std::move(status.error()));
    auto hits = co_await imap::imap_uid_search(session, std::move(query));
    if (!hits)
        co_return std::unexpected(std::move(hits.error()));
    if (hits->empty())
        co_return std::vector<mailops::MessageSummary> {};
    std::sort(hits->begin(), hits->end(), std::greater<>());
    hits->erase(std::unique(hits->begin(), hits->end()), hits->end());
    if (hits->size() > limit)
        hits->resize(limit);
    std::vector<std::uint32_t> kept = *hits;
    auto fetched = co_await imap::imap_fetch_metadata_uids(session, std::move(kept));
    if (!fetched)
        co_return std::unexpected(std::move(fetched.error()));
    // Only the kept hits: a server may add unsolicited FETCH responses for other messages.
    std::erase_if(*fetched,
        [&](const imap::FetchedMetadata& m) { return !std::binary_search(hits->rbegin(), hits->rend(), m.uid); });
    auto summaries = mailops::summaries_from_metadata(std::move(*fetched), status->uid_validity);
    if (summaries.size() > limit)
        summaries.resize(limit);
    co_return summaries;
}

asio::awaitable<core::Result<std::vector<mailops::MessageSummary>>> search_on_server(
    const AccountContext& account, std::string mailbox, std::string query, std::uint32_t limit)
{
    auto session = co_await mailops::open_imap_session(
        account.imap_target());
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    auto found = co_await search_selected(*session, std::move(mailbox), std::move(query), limit);
    (void)co_await imap::imap_logout(*session);
    co_return found;
}

BodyResult local_road(app::AppState& state, const AccountContext& account, const std::string& mailbox,
    std::string_view query, const mailops::SearchFilters& filters, std::uint32_t limit)
{
    auto found = search_local_index(state, account.id, mailbox, query, filters, limit);
    if (!found)
        return std::string("[]");
    if (!*found)
        return std::unexpected(std::move(found->error()));
    return json_message_summary(**found);
}

} // namespace

std::expected<std::any, std::string> decode_search_filters(const json::Value& value)
{
    static const json::Record<mailops::SearchFilters> k_filters {
        json::optional_member("sender", &mailops::SearchFilters::sender),
        json::optional_member("recipient", &mailops::SearchFilters::recipient),
        json::optional_member("dateFrom", &mailops::SearchFilters::date_from),
        json::optional_member("dateTo", &mailops::SearchFilters::date_to),
    };
    auto read = k_filters(value);
    if (!read)
        return std::unexpected(json::read_error_text(read.error()));
    return std::any(std::move(*read));
}

asio::awaitable<BodyResult> messages_search(CommandContext& c)
{
    auto account = account_preamble(c, c.text(0), StaleHint::No);
    if (!account)
        co_return std::unexpected(std::move(account.error()));
    const std::string mailbox = mailbox_or_inbox(c.opt_text(1));
    const std::uint32_t limit = clamped_limit(c.opt_u32(3), k_default_list_limit);
    mailops::SearchFilters filters;
    if (c.present(4))
        filters = c.record<mailops::SearchFilters>(4);

    // One form of the text for every road: line breaks made blanks, then the checks, before any
    // road is chosen (a refused text reaches neither the server nor the index).
    const bool blank = core::is_blank(c.text(2));
    std::string query;
    if (!blank) {
        auto checked = imap::check_search_text(c.text(2));
        if (!checked)
            co_return std::unexpected(std::move(checked.error()));
        query = std::move(*checked);
    }

    if (filters_in_use(filters))
        co_return local_road(*c.state, *account, mailbox, query, filters, limit);
    if (blank) {
        auto listed = co_await mailops::list_messages_from_server(
            account->imap_target(), mailbox, limit);
        if (!listed)
            co_return std::unexpected(std::move(listed.error()));
        co_return json_message_summary(*listed);
    }
    auto found = co_await search_on_server(*account, mailbox, query, limit);
    if (found)
        co_return json_message_summary(*found);
    if (server_search_passing(found.error())) {
        auto local = search_local_index(*c.state, account->id, mailbox, query, mailops::SearchFilters {}, limit);
        if (local && *local && !(*local)->empty()) {
            core::log_info(k_server_search_target, "messages_search.served_from_local_index");
            co_return json_message_summary(**local);
        }
    }
    co_return std::unexpected(mailops::explain_stale_server_settings(account->view, std::move(found.error())));
}

} // namespace commands
