import { test, expect, ok, fail } from "../support/bridge";
import { loadModule } from "../support/harness";

// Method, the arguments a screen passes, the command sent and its argument object in key order.
const TABLE: [string, unknown[], string, Record<string, unknown>][] = [
  ["accountsList", [], "accounts_list", {}],
  ["applockStatus", [], "applock_status", {}],
  ["applockArm", ["123456"], "applock_arm", { pin: "123456" }],
  ["applockUnlock", ["123456", "pin"], "applock_unlock", { secret: "123456", factor: "pin" }],
  ["applockLock", [], "applock_lock", {}],
  ["applockDisarm", [], "applock_disarm", {}],
  ["applockRecoveryCode", [], "applock_recovery_code", {}],
  ["applockReset", [], "applock_reset", {}],
  ["settingsGet", [], "settings_get", {}],
  ["settingsSet", [{ lock_after_minutes: 5 }], "settings_set", { settings: { lock_after_minutes: 5 } }],
  ["attachmentSave", ["a1", "INBOX", 7, 42, 0, "/tmp/x"], "attachment_save", { accountId: "a1", mailbox: "INBOX", expectedUidValidity: 7, uid: 42, index: 0, destination: "/tmp/x" }],
  ["attachmentSuggestedName", ["x.pdf"], "attachment_suggested_name", { name: "x.pdf" }],
  ["providerPreset", ["a@b.c"], "provider_preset", { address: "a@b.c" }],
  ["accountAdd", [{ email_address: "a@b.c" }], "account_add", { input: { email_address: "a@b.c" } }],
  ["accountRemove", ["a1"], "account_remove", { accountId: "a1" }],
  ["mailboxesList", ["a1"], "mailboxes_list", { accountId: "a1" }],
  ["messagesList", ["a1"], "messages_list", { accountId: "a1", mailbox: null, limit: null }],
  ["messagesList", ["a1", "Archive", 50], "messages_list", { accountId: "a1", mailbox: "Archive", limit: 50 }],
  ["messagesSearch", ["a1", undefined, "abc"], "messages_search", { accountId: "a1", mailbox: null, query: "abc", limit: null }],
  ["messagesSearch", ["a1", "INBOX", "abc", 50], "messages_search", { accountId: "a1", mailbox: "INBOX", query: "abc", limit: 50 }],
  ["messageGet", ["a1", "INBOX", 42, 7], "message_get", { accountId: "a1", mailbox: "INBOX", uid: 42, expectedUidValidity: 7 }],
  ["messageGet", ["a1", "INBOX", 42], "message_get", { accountId: "a1", mailbox: "INBOX", uid: 42, expectedUidValidity: null }],
  ["messageSend", [{ account_id: "a1" }], "message_send", { compose: { account_id: "a1" } }],
  ["messageSaveDraft", [{ account_id: "a1" }], "message_save_draft", { compose: { account_id: "a1" } }],
  ["attachmentGet", ["a1", "INBOX", 7, 42, 1], "attachment_get", { accountId: "a1", mailbox: "INBOX", expectedUidValidity: 7, uid: 42, index: 1 }],
  ["pgpImportPeerKey", [{ account_id: "a1", address: "p@q.r", public_key: "K" }], "pgp_import_peer_key", { input: { account_id: "a1", address: "p@q.r", public_key: "K" } }],
  ["pgpVerifyPeerKey", [{ account_id: "a1", address: "p@q.r", fingerprint: "F" }], "pgp_verify_peer_key", { input: { account_id: "a1", address: "p@q.r", fingerprint: "F" } }],
  ["messageDelete", ["a1", "INBOX", 42], "message_delete", { accountId: "a1", mailbox: "INBOX", uid: 42, expectedUidValidity: null }],
  ["messageMove", ["a1", "INBOX", 42, "Archive"], "message_move", { accountId: "a1", mailbox: "INBOX", uid: 42, toMailbox: "Archive", expectedUidValidity: null }],
  ["mailboxArchiveName", ["a1"], "mailbox_archive_name", { accountId: "a1" }],
  ["messageSetFlags", ["a1", "INBOX", 42, true, null, null, 7], "message_set_flags", { accountId: "a1", mailbox: "INBOX", uid: 42, seen: true, flagged: null, answered: null, expectedUidValidity: 7 }],
  ["messageSetFlags", ["a1", "INBOX", 42, null, true, null], "message_set_flags", { accountId: "a1", mailbox: "INBOX", uid: 42, seen: null, flagged: true, answered: null, expectedUidValidity: null }],
  ["messagesSetFlagsBulk", ["a1", "INBOX", [{ uid: 1, seen: true, flagged: null, answered: null }], 7], "messages_set_flags_bulk", { accountId: "a1", mailbox: "INBOX", updates: [{ uid: 1, seen: true, flagged: null, answered: null }], expectedUidValidity: 7 }],
  ["messagesMoveBulk", ["a1", "INBOX", [1, 2], "Archive", 7], "messages_move_bulk", { accountId: "a1", mailbox: "INBOX", uids: [1, 2], toMailbox: "Archive", expectedUidValidity: 7 }],
  ["messagesDeleteBulk", ["a1", "INBOX", [1, 2], 7], "messages_delete_bulk", { accountId: "a1", mailbox: "INBOX", uids: [1, 2], expectedUidValidity: 7 }],
  ["pgpOwnFingerprint", ["a1"], "pgp_own_fingerprint", { accountId: "a1" }],
  ["outboxList", ["a1"], "outbox_list", { accountId: "a1" }],
  ["outboxSendNow", ["a1"], "outbox_send_now", { accountId: "a1" }],
  ["messageSendLater", [{ account_id: "a1" }, "2026-12-17T08:00:00Z"], "message_send_later", { compose: { account_id: "a1" }, sendAt: "2026-12-17T08:00:00Z" }],
  ["outboxWithdraw", ["o1"], "outbox_withdraw", { outboxId: "o1" }],
  ["outboxReschedule", ["o1", "2026-12-17T08:00:00Z"], "outbox_reschedule", { outboxId: "o1", sendAt: "2026-12-17T08:00:00Z" }],
  ["contactsList", [], "contacts_list", {}],
  ["contactsAutocomplete", ["al"], "contacts_autocomplete", { prefix: "al" }],
  ["contactsSave", [{ id: null, displayName: "Al", addresses: ["al@x.y"], notes: "" }], "contacts_save", { input: { id: null, displayName: "Al", addresses: ["al@x.y"], notes: "" } }],
  ["contactsRemove", ["c1"], "contacts_remove", { id: "c1" }],
  ["identitiesList", ["a1"], "identities_list", { accountId: "a1" }],
  ["identitiesSet", ["a1", [{ address: "x@y.z", displayName: "X" }]], "identities_set", { accountId: "a1", aliases: [{ address: "x@y.z", displayName: "X" }] }],
  ["pgpPeerKeys", ["a1"], "pgp_peer_keys", { accountId: "a1" }],
  ["pgpDistrustPeerKey", ["a1", "p@q.r"], "pgp_distrust_peer_key", { accountId: "a1", address: "p@q.r" }],
  ["rulesGet", [], "rules_get", {}],
  ["rulesSet", [{ rules: [] }], "rules_set", { rules: { rules: [] } }],
  ["rulesFolders", ["a1"], "rules_folders", { accountId: "a1" }],
  ["rulesRun", ["a1", "INBOX"], "rules_run", { accountId: "a1", mailbox: "INBOX" }],
  ["messagesSnooze", ["a1", "INBOX", 7, [{ uid: 1, subject: "s", from: "f" }], "2026-12-17T08:00:00Z"], "messages_snooze", { accountId: "a1", mailbox: "INBOX", uidValidity: 7, targets: [{ uid: 1, subject: "s", from: "f" }], until: "2026-12-17T08:00:00Z" }],
  ["messageUnsnooze", ["a1", "INBOX", 7, 1], "message_unsnooze", { accountId: "a1", mailbox: "INBOX", uidValidity: 7, uid: 1 }],
  ["snoozedList", ["a1"], "snoozed_list", { accountId: "a1" }],
  ["backupExport", ["pass phrase", "/tmp/b.lpbackup"], "backup_export", { passphrase: "pass phrase", destination: "/tmp/b.lpbackup" }],
  ["backupCanRestore", [], "backup_can_restore", {}],
  ["backupRestore", ["/tmp/b.lpbackup", "pass phrase"], "backup_restore", { source: "/tmp/b.lpbackup", passphrase: "pass phrase" }],
  ["accountSetPassword", ["a1", "pw"], "account_set_password", { accountId: "a1", password: "pw" }],
];

test.describe("command client", () => {
  test.beforeEach(async ({ page }) => {
    await loadModule(page, "lib/api.ts", "lpApi");
  });

  test("every method sends its command with the argument keys in order", async ({ page, bridge }) => {
    for (const [, , cmd] of TABLE) bridge.on(cmd, ok(null));
    const methods = await page.evaluate(() => Object.keys((window as any).lpApi.commandApi));
    expect(methods).toHaveLength(56);
    expect(new Set(TABLE.map((r) => r[0]))).toEqual(new Set(methods));
    expect(methods).not.toContain("mailboxSync");
    for (const [method, args, cmd, sent] of TABLE) {
      bridge.calls = [];
      await page.evaluate(([m, a]) => (window as any).lpApi.commandApi[m as string](...(a as unknown[])), [method, args] as const);
      expect(bridge.calls, method).toHaveLength(1);
      expect(bridge.calls[0].cmd, method).toBe(cmd);
      expect(bridge.calls[0].keys, method).toEqual(Object.keys(sent));
      expect(bridge.calls[0].args, method).toEqual(sent);
    }
  });

  test("envelope: value unwrapped, MailError and shell text rejected, errorText per kind", async ({ page, bridge }) => {
    const mailError = { code: "AuthFailed", message: "The server refused the password.", retryable: false, severity: "error", recommended_action: "CheckCredentials", correlation_id: "c", diagnostic: "secret detail" };
    bridge.on("accounts_list", ok([{ id: "a1" }]));
    bridge.on("settings_get", fail(mailError));
    bridge.on("rules_get", fail("command rules_get: missing argument"));
    bridge.on("contacts_list", fail({ code: "X", message: "no action member" }));
    const r = await page.evaluate(async () => {
      const { commandApi, errorText, isMailError } = (window as any).lpApi;
      const caught = async (p: Promise<unknown>) => p.then(() => "resolved", (e: unknown) => ({ text: errorText(e), mail: isMailError(e) }));
      return {
        value: await commandApi.accountsList(),
        mail: await caught(commandApi.settingsGet()),
        shell: await caught(commandApi.rulesGet()),
        partial: await caught(commandApi.contactsList()),
        thrown: errorText(new Error("boom")),
        missing: await caught(commandApi.applockStatus()),
      };
    });
    expect(r.value).toEqual([{ id: "a1" }]);
    expect(r.mail).toEqual({ text: "The server refused the password.", mail: true });
    expect(r.shell).toEqual({ text: "command rules_get: missing argument", mail: false });
    expect(r.partial).toEqual({ text: "[object Object]", mail: false });
    expect(r.thrown).toBe("boom");
    expect(r.missing).toEqual({ text: "command applock_status not found", mail: false });
  });

  test("server time-out fails with its text and a late answer changes nothing", async ({ page }) => {
    await page.clock.install();
    const result = page.evaluate(() => {
      const { withServerTimeout, errorText } = (window as any).lpApi;
      return withServerTimeout(new Promise(() => {})).then(() => "resolved", (e: unknown) => errorText(e));
    });
    await page.clock.runFor(45_001);
    expect(await result).toBe("Mail server did not respond. Check the account settings and try Refresh.");
    const fast = await page.evaluate(() => (window as any).lpApi.withServerTimeout(Promise.resolve(5)));
    expect(fast).toBe(5);
  });

  test("event subscription: dispatch reaches the handler; unsubscribing twice is harmless", async ({ page, bridge }) => {
    bridge.on("plugin:event|listen", ok(9));
    bridge.on("plugin:event|unlisten", ok(null));
    const seen = await page.evaluate(async () => {
      const { listenEvent, OUTBOX_CHANGED_EVENT } = (window as any).lpApi;
      const got: unknown[] = [];
      const off = await listenEvent(OUTBOX_CHANGED_EVENT, (e: { payload: unknown }) => got.push(e.payload));
      (window as any).__lumenpostDispatch(OUTBOX_CHANGED_EVENT, 9, "\"a1\"");
      (window as any).__lumenpostDispatch("other", 9, "x");
      await off();
      await off();
      (window as any).__lumenpostDispatch(OUTBOX_CHANGED_EVENT, 9, "late");
      return got;
    });
    expect(seen).toEqual(["\"a1\""]);
    expect(bridge.callsOf("plugin:event|listen")[0].args).toEqual({ event: "lumenpost://outbox-changed", target: { kind: "Any" } });
    expect(bridge.callsOf("plugin:event|unlisten")).toHaveLength(1);
  });
});
