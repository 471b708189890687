import { test, expect, ok, fail } from "../support/bridge";
import { composeDialog, openMessage, plainView, readyMailbox } from "../support/mailbox";
import { expectNoSeriousViolations } from "../support/axe";

const REPORT = (extra: Record<string, unknown> = {}) => ({
  data_accepted: true, sent_copy_saved: true,
  recipients: [{ recipient: "bob@example.org", accepted: true, code: 250, detail: null }],
  encryption: { body_encrypted: false, signature: "Valid" }, warnings: [], ...extra,
});

const BLOCKED_TITLE = "Saving and Sending Blocked (Incomplete Content)";

test.describe("compose window", () => {
  test("new message, no delay: the exact compose input, the report with its warnings, the folder reloaded", async ({ page, server, bridge }) => {
    readyMailbox(bridge);
    bridge.on("message_send", ok(REPORT({ warnings: ["Mail was accepted, but no Sent mailbox was advertised."], sent_copy_saved: false })));
    await page.goto(server.origin);
    await expect(page.locator(".message-row")).toHaveCount(5);
    await page.getByRole("button", { name: "Compose" }).click();
    const dialog = composeDialog(page);
    await expect(dialog.getByRole("heading", { name: "New message" })).toBeVisible();
    await expect(dialog.getByRole("combobox", { name: "From" })).toHaveCount(0);
    await dialog.getByRole("button", { name: "Send", exact: true }).click();
    // The browser's required check stops an empty To.
    expect(bridge.callsOf("message_send")).toHaveLength(0);
    await dialog.getByPlaceholder("To (comma-separated)").fill("bob@example.org");
    await dialog.getByPlaceholder("Subject").fill("Hi");
    await dialog.getByPlaceholder("Write your message…").fill("Body text");
    await dialog.getByRole("combobox", { name: "Protection" }).selectOption("sign_only");
    const listsBefore = bridge.callsOf("messages_list").length;
    await dialog.getByRole("button", { name: "Send", exact: true }).click();
    const report = dialog.getByRole("status", { name: "Send report" });
    await expect(report).toBeVisible();
    expect(bridge.callsOf("message_send")[0].args).toEqual({
      compose: {
        account_id: "acc-1", to: "bob@example.org", cc: "", bcc: "", subject: "Hi", body_text: "Body text", body_html: null,
        encryption: "sign_only", attachment_paths: [], existing_attachments: [], previous_draft: null,
        has_unsupported_content: false, unsupported_content_reason: null, from_address: null, look_alikes_confirmed: false,
      },
    });
    await expect(report.locator("p")).toHaveText([
      "Message accepted by the server.", "PGP: signed", "No Sent copy was saved.", "bob@example.org: accepted",
      "Mail was accepted, but no Sent mailbox was advertised.",
    ]);
    await expect(report).toHaveClass(/box-good/);
    await expect(dialog.getByPlaceholder("Write your message…")).toHaveValue("");
    await expect(dialog.getByPlaceholder("To (comma-separated)")).toHaveValue("bob@example.org");
    await expect.poll(() => bridge.callsOf("messages_list").length).toBeGreaterThan(listsBefore);
    expect(bridge.callsOf("message_delete")).toHaveLength(0);
    await dialog.getByRole("button", { name: "Done" }).click();
    await expect(dialog).toHaveCount(0);
  });

  test("a refused recipient: warning report, body and attachments kept, draft not removed", async ({ page, server, bridge }) => {
    readyMailbox(bridge);
    bridge.on("message_send", ok(REPORT({
      recipients: [
        { recipient: "bob@example.org", accepted: true, code: 250, detail: null },
        { recipient: "no@example.org", accepted: false, code: 550, detail: "no such user" },
        { recipient: "x@example.org", accepted: false, code: null, detail: null },
      ],
      encryption: { body_encrypted: true, signature: "Valid" },
    })));
    bridge.on("plugin:dialog|open", ok(["/home/ada/a.txt", "C:\\docs\\b.pdf"]));
    bridge.on("message_get", (a) => ok(plainView(a.uid, { subject: "Draft one" })));
    await page.goto(server.origin);
    await page.locator(".folder-btn", { hasText: "Drafts" }).click();
    await openMessage(page);
    await page.getByRole("button", { name: "Edit / Send draft" }).click();
    const dialog = composeDialog(page);
    await expect(dialog.getByRole("heading", { name: "Edit Draft" })).toBeVisible();
    await dialog.getByRole("button", { name: "Attach files" }).click();
    await dialog.getByRole("button", { name: "Attach files" }).click();
    await expect(dialog.getByRole("list", { name: "Attachments" }).locator("li")).toHaveText(["a.txt×", "b.pdf×"]);
    expect(bridge.callsOf("plugin:dialog|open")[0].args).toEqual({ options: { multiple: true, directory: false } });
    await dialog.getByRole("button", { name: "Send", exact: true }).click();
    const report = dialog.getByRole("status", { name: "Send report" });
    await expect(report.locator("p")).toHaveText([
      "Message accepted by the server.", "PGP: encrypted", "Sent copy saved to the provider.", "bob@example.org: accepted",
      "no@example.org: rejected (550) — no such user", "x@example.org: rejected",
    ]);
    await expect(report).toHaveClass(/box-warn/);
    await expect(dialog.getByPlaceholder("Write your message…")).toHaveValue("Hello there");
    await expect(dialog.getByRole("list", { name: "Attachments" }).locator("li")).toHaveCount(2);
    expect(bridge.callsOf("message_send")[0].args.compose).toMatchObject({
      previous_draft: { mailbox: "Drafts", uid_validity: 7, uid: 99 }, attachment_paths: ["/home/ada/a.txt", "C:\\docs\\b.pdf"],
    });
    expect(bridge.callsOf("message_delete")).toHaveLength(0);
  });

  test("after a send the draft is deleted again only when the core reports its clean-up failed", async ({ page, server, bridge }) => {
    readyMailbox(bridge);
    bridge.on("message_send", ok(REPORT()));
    await page.goto(server.origin);
    await page.locator(".folder-btn", { hasText: "Drafts" }).click();
    await openMessage(page);
    await page.getByRole("button", { name: "Edit / Send draft" }).click();
    await composeDialog(page).getByRole("button", { name: "Send", exact: true }).click();
    await expect(composeDialog(page).getByRole("status", { name: "Send report" })).toBeVisible();
    expect(bridge.callsOf("message_delete")).toHaveLength(0);
    await composeDialog(page).getByRole("button", { name: "Close" }).click();

    bridge.on("message_send", ok(REPORT({ warnings: ["Sent successfully, but draft cleanup failed: NO busy"] })));
    bridge.on("message_delete", fail({ code: "ServerUnavailable", message: "still busy", recommended_action: "Retry" }));
    const logged: string[] = [];
    page.on("console", (m) => logged.push(m.text()));
    await openMessage(page);
    await page.getByRole("button", { name: "Edit / Send draft" }).click();
    const dialog = composeDialog(page);
    await dialog.getByRole("button", { name: "Send", exact: true }).click();
    await expect(dialog.getByText("Message sent successfully, but draft cleanup on server is pending.")).toBeVisible();
    expect(bridge.callsOf("message_delete")[0].args).toEqual({ accountId: "acc-1", mailbox: "Drafts", uid: 99, expectedUidValidity: 7 });
    expect(logged.some((t) => t.includes("Failed to clean up draft after send"))).toBe(true);
    await dialog.getByRole("button", { name: "Retry Cleanup" }).click();
    await expect(dialog.locator(".compose-error")).toHaveText("Draft cleanup failed: still busy");
    bridge.on("message_delete", ok(true));
    const listsBefore = bridge.callsOf("messages_list").length;
    await dialog.getByRole("button", { name: "Retry Cleanup" }).click();
    await expect(dialog.getByText("Message sent successfully, but draft cleanup on server is pending.")).toHaveCount(0);
    await expect.poll(() => bridge.callsOf("messages_list").length).toBeGreaterThan(listsBefore);
  });

  test("draft with a failed attachment: blocked, retry unblocks; removing keeps it blocked", async ({ page, server, bridge }) => {
    readyMailbox(bridge);
    const attachments = [
      { filename: "a.txt", mime_type: "text/plain", size_bytes: 3 },
      { filename: "b.pdf", mime_type: "application/pdf", size_bytes: 5000 },
    ];
    bridge.on("message_get", (a) => ok(plainView(a.uid, { attachments })));
    bridge.on("attachment_get", (a) =>
      a.index === 1 ? fail({ code: "ServerUnavailable", message: "timeout", recommended_action: "Retry" }) : ok({ filename: "a.txt", mime_type: "text/plain", bytes: Array(2048).fill(1), inline: false, content_id: null }),
    );
    await page.goto(server.origin);
    await page.locator(".folder-btn", { hasText: "Drafts" }).click();
    await openMessage(page);
    await page.getByRole("button", { name: "Edit / Send draft" }).click();
    const dialog = composeDialog(page);
    const blockText = "Failed to load draft attachment(s): b.pdf. Saving and sending are blocked to prevent data loss.";
    await expect(dialog.getByRole("alert", { name: BLOCKED_TITLE })).toContainText(blockText);
    for (const name of ["Save draft", "Send"]) {
      await expect(dialog.getByRole("button", { name, exact: true })).toBeDisabled();
      await expect(dialog.getByRole("button", { name, exact: true })).toHaveAttribute("title", blockText);
    }
    await expect(dialog.getByRole("button", { name: "Send later" })).toBeDisabled();
    await expect(dialog.getByText("⚠ b.pdf (load failed)")).toHaveAttribute("title", "b.pdf (timeout)");
    await expect(dialog.getByText("(2 KB)")).toBeVisible();
    await dialog.getByRole("button", { name: "Retry" }).click();
    await expect(dialog.locator(".compose-error")).toHaveText("Failed to load b.pdf: timeout");
    bridge.on("attachment_get", ok({ filename: "b.pdf", mime_type: "application/pdf", bytes: [1, 2], inline: false, content_id: null }));
    await dialog.getByRole("button", { name: "Retry" }).click();
    await expect(dialog.getByRole("alert", { name: BLOCKED_TITLE })).toHaveCount(0);
    await expect(dialog.getByRole("button", { name: "Send", exact: true })).toBeEnabled();
    expect(bridge.callsOf("attachment_get").at(-1)!.args).toEqual({ accountId: "acc-1", mailbox: "Drafts", expectedUidValidity: 7, uid: 99, index: 1 });
    await dialog.getByRole("button", { name: "Close" }).click();

    bridge.on("attachment_get", (a) => (a.index === 1 ? fail("gone") : ok({ filename: "a.txt", mime_type: "text/plain", bytes: [], inline: false, content_id: null })));
    await page.getByRole("button", { name: "Edit / Send draft" }).click();
    await dialog.getByRole("button", { name: "Remove failed b.pdf" }).click();
    await expect(dialog.getByRole("alert", { name: BLOCKED_TITLE })).toContainText("Removing failed items does not recover missing data");
    await expect(dialog.getByRole("button", { name: "Save draft" })).toBeDisabled();
    await dialog.getByRole("button", { name: "Remove a.txt" }).click();
    await expect(dialog.getByRole("button", { name: "Send", exact: true })).toBeDisabled();
  });

  test("unsupported content blocks a reply; HTML body kept only while the text is untouched", async ({ page, server, bridge }) => {
    readyMailbox(bridge);
    bridge.on("message_get", (a) => ok(plainView(a.uid, { has_unsupported_content: true, unsupported_content_reason: "Draft contains content that cannot be safely reconstructed in the editor." })));
    await page.goto(server.origin);
    await openMessage(page);
    await page.getByRole("button", { name: "Reply", exact: true }).click();
    const dialog = composeDialog(page);
    await expect(dialog.getByRole("alert", { name: BLOCKED_TITLE })).toContainText("Draft contains content that cannot be safely reconstructed in the editor.");
    await expect(dialog.getByRole("button", { name: "Send", exact: true })).toBeDisabled();
    await dialog.getByRole("button", { name: "Close" }).click();

    bridge.on("message_get", (a) => ok(plainView(a.uid, { sanitized_html: "<p>Hello <b>there</b></p>" })));
    bridge.on("message_send", ok(REPORT()));
    bridge.on("message_save_draft", ok({ mailbox: "Drafts", uid_validity: 7, uid: 120 }));
    await page.locator(".folder-btn", { hasText: "Drafts" }).click();
    await openMessage(page);
    await page.getByRole("button", { name: "Edit / Send draft" }).click();
    await dialog.getByRole("button", { name: "Save draft" }).click();
    await expect(dialog.getByText("Draft saved to the provider. Drafts are not PGP-encrypted until you send them.")).toBeVisible();
    await dialog.getByPlaceholder("Write your message…").fill("Hello there!");
    await dialog.getByRole("button", { name: "Save draft" }).click();
    await expect.poll(() => bridge.callsOf("message_save_draft").length).toBe(2);
    const [first, second] = bridge.callsOf("message_save_draft").map((c) => c.args.compose as Record<string, unknown>);
    expect(first.body_html).toBe("<p>Hello <b>there</b></p>");
    expect(first.previous_draft).toEqual({ mailbox: "Drafts", uid_validity: 7, uid: 99 });
    expect(second.body_html).toBeNull();
    expect(second.previous_draft).toEqual({ mailbox: "Drafts", uid_validity: 7, uid: 120 });
  });

  test("aliases: From shown, alias sent with its notice; a failed list hides From", async ({ page, server, bridge }) => {
    readyMailbox(bridge);
    bridge.on("identities_list", ok([{ address: "sales@example.org", displayName: "Sales" }, { address: "me@example.org", displayName: "" }]));
    bridge.on("message_send", ok(REPORT()));
    await page.goto(server.origin);
    await page.getByRole("button", { name: "Compose" }).click();
    const dialog = composeDialog(page);
    const from = dialog.getByRole("combobox", { name: "From" });
    await expect(from.locator("option")).toHaveText(["From ada@example.org", "From Sales <sales@example.org>", "From me@example.org"]);
    await from.selectOption("sales@example.org");
    await expect(dialog.getByText("Sent as this alias. Encrypted or signed mail still uses your account\u2019s own key.")).toBeVisible();
    await dialog.getByPlaceholder("To (comma-separated)").fill("bob@example.org");
    await dialog.getByRole("button", { name: "Send", exact: true }).click();
    await expect.poll(() => bridge.callsOf("message_send").length).toBe(1);
    expect((bridge.callsOf("message_send")[0].args.compose as Record<string, unknown>).from_address).toBe("sales@example.org");
    await dialog.getByRole("button", { name: "Close" }).click();
    bridge.on("identities_list", fail("no such account"));
    await page.getByRole("button", { name: "Compose" }).click();
    await expect(dialog.getByRole("heading", { name: "New message" })).toBeVisible();
    await expect(dialog.getByRole("combobox", { name: "From" })).toHaveCount(0);
  });

  test("suggestions: from two letters after the pause, latest answer wins, present addresses left out, keys", async ({ page, server, bridge }) => {
    readyMailbox(bridge);
    const contacts: Record<string, unknown[]> = {
      bo: [
        { id: "c1", displayName: "Bob", addresses: ["bob@example.org"] },
        { id: "c2", displayName: "Bonnie", addresses: ["bonnie@example.org", "b2@example.org"] },
      ],
      b: [{ id: "c9", displayName: "Stale", addresses: ["stale@example.org"] }],
    };
    bridge.on("contacts_autocomplete", (a) => ok(contacts[a.prefix as string] ?? [{ id: "c9", displayName: "Stale", addresses: ["stale@example.org"] }], a.prefix === "bon" ? 400 : 0));
    await page.goto(server.origin);
    await page.getByRole("button", { name: "Compose" }).click();
    const to = composeDialog(page).getByPlaceholder("To (comma-separated)");
    await to.pressSequentially("b");
    await page.waitForTimeout(300);
    expect(bridge.callsOf("contacts_autocomplete")).toHaveLength(0);
    await to.pressSequentially("o");
    const list = page.getByRole("listbox");
    await expect(list.getByRole("option")).toHaveCount(2);
    expect(bridge.callsOf("contacts_autocomplete").map((c) => c.args)).toEqual([{ prefix: "bo" }]);
    await expect(list.getByRole("option").first()).toHaveAttribute("aria-selected", "true");
    await expect(list.getByRole("option").nth(1)).toContainText("bonnie@example.org, b2@example.org");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowDown");
    await expect(list.getByRole("option").nth(1)).toHaveAttribute("aria-selected", "true");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("Enter");
    await expect(to).toHaveValue("bob@example.org, ");
    await expect(to).toBeFocused();
    expect(bridge.callsOf("message_send")).toHaveLength(0);

    // "bob" is present now: that contact is not offered again.
    await to.pressSequentially("bo");
    await expect(list.getByRole("option")).toHaveText([/Bonnie/]);
    await page.keyboard.press("Escape");
    await expect(list).toHaveCount(0);
    await expect(composeDialog(page)).toBeVisible();

    // A slow answer for "bon" is dropped once "bonx" answered.
    await to.pressSequentially("n");
    await page.waitForTimeout(200);
    await to.pressSequentially("x");
    await expect(list.getByRole("option")).toHaveText([/Stale/]);
    await page.waitForTimeout(500);
    await expect(list.getByRole("option")).toHaveText([/Stale/]);
    await list.getByRole("option").first().click();
    await expect(to).toHaveValue("bob@example.org, stale@example.org, ");
  });

  test("keyboard: c opens compose, focus in To, Tab stays inside, Escape closes and returns focus; a and f reply to all and forward", async ({ page, server, bridge }) => {
    readyMailbox(bridge);
    await page.goto(server.origin);
    await expect(page.locator(".message-row")).toHaveCount(5);
    await page.getByRole("button", { name: "Refresh" }).focus();
    await page.keyboard.press("c");
    const dialog = composeDialog(page);
    await expect(dialog.getByPlaceholder("To (comma-separated)")).toBeFocused();
    for (let i = 0; i < 14; i++) {
      await page.keyboard.press("Tab");
      expect(await dialog.evaluate((d) => d.contains(document.activeElement))).toBe(true);
    }
    await page.keyboard.press("Shift+Tab");
    expect(await dialog.evaluate((d) => d.contains(document.activeElement))).toBe(true);
    await page.keyboard.press("Escape");
    await expect(dialog).toHaveCount(0);
    await expect(page.getByRole("button", { name: "Refresh" })).toBeFocused();
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await page.keyboard.press("j");
    await page.keyboard.press("Enter");
    await expect(page.locator(".reader-pane")).toBeVisible();
    await page.locator(".reader-subject").click();
    await page.keyboard.press("a");
    await expect(dialog.getByRole("heading", { name: "Reply to all" })).toBeVisible();
    await expect(dialog.getByPlaceholder("To (comma-separated)")).toHaveValue("Bob <bob@example.org>");
    await expect(dialog.getByPlaceholder("Cc")).toHaveValue("Cy <cy@example.org>");
    await expect(dialog.getByPlaceholder("Subject")).toHaveValue("Re: Plans");
    await page.keyboard.press("Escape");
    await page.keyboard.press("f");
    await expect(dialog.getByRole("heading", { name: "Forward" })).toBeVisible();
    await expect(dialog.getByPlaceholder("Subject")).toHaveValue("Fwd: Plans");
  });

  test("default protection to keyless recipients: they are named, and one choice hands the message to the outbox", async ({ page, server, bridge }) => {
    readyMailbox(bridge, { undo_send_secs: 10 });
    const unresolved = { code: "PolicyViolation", message: "This action is blocked by the current security policy.", recommended_action: "Review",
      diagnostic: "the send decision is unresolved; ask the user before sealing" };
    bridge.on("message_send_later", (a) =>
      (a.compose as { encryption: string }).encryption === "when_possible" ? fail(unresolved) : ok({ outboxId: "o1", sendAt: 2000000000, warnings: [] }));
    bridge.on("pgp_peer_keys", ok([
      { address: "cy@example.org", fingerprint: "F1", trust: "UnverifiedKey", source: "autocrypt", previousFingerprints: [] },
      { address: "dee@example.org", fingerprint: "F2", trust: "Distrusted", source: "manual_import", previousFingerprints: [] },
    ]));
    await page.goto(server.origin);
    await page.getByRole("button", { name: "Compose" }).click();
    const dialog = composeDialog(page);
    await dialog.getByPlaceholder("To (comma-separated)").fill("Bob <bob@example.org>, cy@example.org");
    await dialog.getByPlaceholder("Cc").fill("dee@example.org");
    await dialog.getByRole("button", { name: "Send", exact: true }).click();
    const question = dialog.getByRole("alertdialog", { name: "Some recipients have no encryption key" });
    await expect(question).toContainText("The message cannot be encrypted to bob@example.org, dee@example.org.");
    await expect(question.getByRole("button")).toHaveText(["Send signed only", "Send without encryption", "Cancel"]);
    await question.getByRole("button", { name: "Cancel" }).click();
    await expect(question).toHaveCount(0);
    expect(bridge.callsOf("message_send_later")).toHaveLength(1);
    await dialog.getByRole("button", { name: "Send", exact: true }).click();
    await dialog.getByRole("alertdialog").getByRole("button", { name: "Send signed only" }).click();
    await expect(dialog).toHaveCount(0);
    const sent = bridge.callsOf("message_send_later").map((c) => (c.args.compose as { encryption: string }).encryption);
    expect(sent).toEqual(["when_possible", "when_possible", "sign_only"]);
    await expect(page.locator(".toast")).toHaveCount(1);
  });

  test("a reply without delay asks the same and sends without encryption when picked", async ({ page, server, bridge }) => {
    readyMailbox(bridge);
    const unresolved = { code: "PolicyViolation", message: "This action is blocked by the current security policy.", recommended_action: "Review",
      diagnostic: "the send decision is unresolved; ask the user before sealing" };
    bridge.on("message_send", (a) => ((a.compose as { encryption: string }).encryption === "clear" ? ok(REPORT()) : fail(unresolved)));
    bridge.on("pgp_peer_keys", ok([]));
    await page.goto(server.origin);
    await openMessage(page);
    await page.getByRole("button", { name: "Reply", exact: true }).click();
    const dialog = composeDialog(page);
    await dialog.getByPlaceholder("Write your message…").fill("Thanks");
    await dialog.getByRole("button", { name: "Send", exact: true }).click();
    await dialog.getByRole("alertdialog").getByRole("button", { name: "Send without encryption" }).click();
    await expect(dialog.getByRole("status", { name: "Send report" })).toBeVisible();
    expect(bridge.callsOf("message_send").map((c) => (c.args.compose as { encryption: string }).encryption)).toEqual(["when_possible", "clear"]);
    await expect(dialog.getByRole("combobox", { name: "Protection" })).toHaveValue("clear");
  });

  test("closing with typed text asks: Keep writing stays, Save draft saves and closes, Discard drops; untouched closes at once", async ({ page, server, bridge }) => {
    readyMailbox(bridge);
    bridge.on("message_save_draft", ok({ mailbox: "Drafts", uid_validity: 7, uid: 12 }));
    await page.goto(server.origin);
    await page.getByRole("button", { name: "Compose" }).click();
    const dialog = composeDialog(page);
    await dialog.getByRole("button", { name: "Close" }).click();
    await expect(dialog).toHaveCount(0);

    await page.getByRole("button", { name: "Compose" }).click();
    await dialog.getByPlaceholder("Write your message…").fill("Half a thought");
    await page.keyboard.press("Escape");
    const ask = dialog.getByRole("alertdialog", { name: "Keep what you wrote?" });
    await expect(ask.getByRole("button")).toHaveText(["Save draft", "Discard", "Keep writing"]);
    await ask.getByRole("button", { name: "Keep writing" }).click();
    await expect(ask).toHaveCount(0);
    await expect(dialog.getByPlaceholder("Write your message…")).toHaveValue("Half a thought");
    await dialog.getByRole("button", { name: "Close" }).click();
    await ask.getByRole("button", { name: "Save draft" }).click();
    await expect(dialog).toHaveCount(0);
    expect((bridge.callsOf("message_save_draft")[0].args.compose as { body_text: string }).body_text).toBe("Half a thought");

    await page.getByRole("button", { name: "Compose" }).click();
    await dialog.getByPlaceholder("Subject").fill("Never mind");
    await dialog.getByRole("button", { name: "Close" }).click();
    await ask.getByRole("button", { name: "Discard" }).click();
    await expect(dialog).toHaveCount(0);
    expect(bridge.callsOf("message_save_draft")).toHaveLength(1);
  });

  test.describe("accessibility", () => {
    test.use({ bypassCSP: true });
    test("compose with a forward notice: no serious violation", async ({ page, server, bridge }) => {
      readyMailbox(bridge);
      bridge.on("message_get", (a) => ok(plainView(a.uid, { encryption: { scheme: "PgpMime", body_encrypted: true, signature: "Valid", warnings: [] }, attachments: [{ filename: "x.bin", size_bytes: 3 }] })));
      bridge.on("identities_list", ok([{ address: "sales@example.org", displayName: "Sales" }]));
      await page.goto(server.origin);
      await openMessage(page);
      await page.getByRole("button", { name: "Forward" }).click();
      const dialog = composeDialog(page);
      await expect(dialog.getByRole("region", { name: "Protection is not carried over" })).toBeVisible();
      await expect(dialog.getByText("The 1 attachment(s) on this message are inside its encryption")).toBeVisible();
      await dialog.getByRole("button", { name: "Bcc" }).click();
      await expect(dialog.getByPlaceholder("Bcc")).toBeFocused();
      await expect(dialog.getByRole("combobox", { name: "From" })).toBeVisible();
      await expectNoSeriousViolations(page, "compose");
    });
  });
});
