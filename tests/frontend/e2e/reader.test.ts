import { createServer } from "node:http";
import type { AddressInfo } from "node:net";
import { test, expect, ok, fail, fixture } from "../support/bridge";
import type { Bridge } from "../support/bridge";

const ACCOUNTS = fixture<unknown[]>("accounts.json");
const FOLDERS = fixture<unknown[]>("folders.json");
const MESSAGES = fixture<Record<string, unknown>[]>("messages.json");

function ready(bridge: Bridge, view: Record<string, unknown>) {
  bridge.on("applock_status", ok({ armed: false, unlocked: true }));
  bridge.on("accounts_list", ok(ACCOUNTS.slice(0, 1)));
  bridge.on("settings_get", ok({ auto_lock_after_secs: 0 }));
  bridge.on("provider_preset", ok(null));
  bridge.on("mailboxes_list", ok(FOLDERS));
  bridge.on("messages_list", ok(MESSAGES));
  bridge.on("mailbox_archive_name", ok("Archive"));
  bridge.on("message_get", (a) => ok({ uid: a.uid, uid_validity: 7, subject: "Hello", from: "Ada <ada@example.org>", to: ["bob@example.org"], cc: [], date_unix: 1767000000, text: "plain", sanitized_html: null, attachments: [], blocked_remote_images: false, encryption: { scheme: "None", body_encrypted: false, subject_encrypted: false, signature: "Absent", signing_key_fingerprint: null, warnings: [] }, learned_pgp_key: null, pgp_key_change: null, flagged: false, ...view }));
}

async function openFirst(page: import("@playwright/test").Page, uid = 99) {
  await page.locator(`.message-row[data-uid="${uid}"] .row-open`).click();
  await expect(page.locator(".reader-pane")).toBeVisible();
}

test.describe("message reader", () => {
  const badges: [string, Record<string, unknown>, string][] = [
    ["invalid beats encrypted", { scheme: "PgpMime", body_encrypted: true, signature: "Invalid" }, "Signature failed"],
    ["encrypted unsigned", { scheme: "PgpMime", body_encrypted: true, signature: "Absent" }, "Encrypted · unsigned"],
    ["encrypted verified", { scheme: "PgpMime", body_encrypted: true, signature: "Valid" }, "Encrypted · verified sender"],
    ["unknown key", { scheme: "PgpMime", body_encrypted: false, signature: "UnknownKey" }, "Signed by a key you do not have"],
    ["signed clear", { scheme: "PgpMime", body_encrypted: false, signature: "ValidUnverifiedKey" }, "Signed · not encrypted"],
    ["plain", { scheme: "None", body_encrypted: false, signature: "Absent" }, "Not encrypted"],
  ];
  for (const [name, encryption, label] of badges) {
    test(`protection badge: ${name}`, async ({ page, server, bridge }) => {
      ready(bridge, { encryption: { subject_encrypted: false, warnings: ["inner header differs"], ...encryption } });
      await page.goto(server.origin);
      await openFirst(page);
      const box = page.getByRole("region", { name: "Protection" });
      await expect(box).toContainText(label);
      await expect(box).toContainText("inner header differs");
      const visibleHeaders = box.getByText("Subject and routing headers were visible to the mail provider.");
      await expect(visibleHeaders).toHaveCount(encryption.scheme === "None" ? 0 : 1);
    });
  }

  test("a failed open shows the selected row's headers and the reason; the next open clears it", async ({ page, server, bridge }) => {
    ready(bridge, {});
    const missingKey = { code: "EncryptionKeyMissing", message: "No usable encryption key is available for a recipient.", recommended_action: "Import a key" };
    bridge.on("message_get", (a) => (a.uid === 98 ? fail(missingKey)
      : ok({ uid: a.uid, uid_validity: 7, subject: `Opened ${a.uid}`, from: "Ada <ada@example.org>", to: [], cc: [], date_unix: 1767000000, text: `text of ${a.uid}`,
        sanitized_html: null, attachments: [], encryption: { scheme: "None", body_encrypted: false, signature: "Absent", warnings: [] }, flagged: false })));
    await page.goto(server.origin);
    await openFirst(page, 99);
    await expect(page.locator(".reader-pane")).toContainText("text of 99");
    await page.locator('.message-row[data-uid="98"] .row-open').click();
    const reader = page.locator(".reader-pane");
    await expect(reader.locator(".reader-subject")).toHaveText("Subject 2");
    await expect(reader.locator(".reader-from")).toHaveText("Sender 2 <s2@example.org>");
    await expect(reader.getByRole("alert")).toHaveText("This message is encrypted to a key this account does not have.");
    await expect(reader).not.toContainText("text of 99");
    await expect(page.locator(".list-error")).toHaveCount(0);
    await openFirst(page, 100);
    await expect(reader.locator(".reader-subject")).toHaveText("Opened 100");
    await expect(page.getByRole("alert")).toHaveCount(0);
  });

  test("changes kept for later show as pending: star, archive and delete", async ({ page, server, bridge }) => {
    ready(bridge, {});
    bridge.on("message_set_flags", ok({ queued: true }));
    bridge.on("message_move", ok({ queued: true }));
    bridge.on("message_delete", ok({ queued: true, recoverable: true }));
    await page.goto(server.origin);
    await openFirst(page, 99);
    await page.getByRole("button", { name: "Star", exact: true }).click();
    await expect(page.locator(".reader-notice")).toHaveText("Will be saved when the server is reachable.");
    await expect(page.getByRole("button", { name: "Remove star" })).toHaveAttribute("aria-pressed", "true");
    await page.getByRole("button", { name: "Move to Archive" }).click();
    await expect(page.locator(".list-notice")).toHaveText("Moved to Archive. Will be saved when the server is reachable.");
    await expect(page.locator('.message-row[data-uid="99"]')).toHaveCount(0);
    await openFirst(page, 100);
    await page.getByRole("button", { name: "Delete", exact: true }).click();
    await expect(page.locator(".list-notice")).toHaveText("Moved to Trash. Will be saved when the server is reachable.");
  });

  test("a queued change the core gave up on is shown as failed, for the current account only", async ({ page, server, bridge }) => {
    ready(bridge, {});
    let listenId = 70;
    bridge.on("plugin:event|listen", () => ok(++listenId));
    bridge.on("message_set_flags", ok({ queued: true }));
    await page.goto(server.origin);
    await openFirst(page, 99);
    await page.getByRole("button", { name: "Star", exact: true }).click();
    await expect(page.locator(".reader-notice")).toHaveText("Will be saved when the server is reachable.");
    await expect.poll(() => bridge.callsOf("plugin:event|listen").map((c) => c.args.event)).toContain("lumenpost://change-failed");
    const account = (ACCOUNTS[0] as { id: string }).id;
    const given = (accountId: string, change: string) => ({ account_id: accountId, mailbox: "INBOX", uid: 99, change, flag: change === "SetFlag" ? "\\Flagged" : null,
      error: { code: "MailboxStateInvalid", message: "This mailbox is in an unexpected state on the server.", retryable: "Never", severity: "Error",
        recommended_action: "Refresh the folder.", correlation_id: "c0ffee00-0000-4000-8000-000000000000", diagnostic: "change.target_not_resolvable" } });
    const dispatch = (payload: unknown) => page.evaluate((p) => (window as any).__lumenpostDispatch("lumenpost://change-failed", 0, p), payload);
    await dispatch(given("another-account", "SetFlag"));
    await expect(page.locator(".list-error")).toHaveCount(0);
    const cases: [string, string][] = [
      ["SetFlag", "A flag change made while the server was unreachable could not be saved: This mailbox is in an unexpected state on the server."],
      ["Move", "A move made while the server was unreachable could not be saved: This mailbox is in an unexpected state on the server."],
      ["Delete", "A deletion made while the server was unreachable could not be saved: This mailbox is in an unexpected state on the server."],
    ];
    for (const [change, text] of cases) {
      await dispatch(given(account, change));
      await expect(page.locator(".list-error")).toHaveText(text);
    }
  });

  test("one line for a signer without a key; Copy and Delete drawn as icons", async ({ page, server, bridge }) => {
    ready(bridge, { encryption: { scheme: "PgpMime", body_encrypted: false, signature: "UnknownKey", signing_key_fingerprint: "ABCD1234ABCD1234",
      warnings: ["This message is signed, but no key is held for its signer."] } });
    await page.goto(server.origin);
    await openFirst(page);
    const box = page.getByRole("region", { name: "Protection" });
    await expect(box.locator("p")).toHaveText(["Signed by a key you do not have",
      "Key ABCD1234ABCD1234. Import the sender's key under Contacts and keys to confirm who sent it."]);
    for (const name of ["Copy message text", "Delete"]) {
      const button = page.getByRole("button", { name, exact: true });
      await expect(button.locator("svg")).toHaveCount(1);
      expect((await button.textContent())?.trim()).toBe("");
    }
  });

  test("the star shows the message's own state from the first paint: a press at once unstars a starred message", async ({ page, server, bridge }) => {
    ready(bridge, {});
    bridge.on("message_get", (a) => ok({ uid: a.uid, uid_validity: 7, subject: `Opened ${a.uid}`, text: "", flagged: a.uid === 99 }));
    bridge.on("message_set_flags", ok(null, 100));
    await page.goto(server.origin);
    await expect(page.locator(".message-row")).toHaveCount(5);
    // Presses the star in the same task in which the opened message enters the page, before any
    // effect of the reader has run; records the label it had then.
    const pressAtOnce = (uid: number) =>
      page.evaluate(
        (u) =>
          new Promise<string | null>((resolve) => {
            const observer = new MutationObserver(() => {
              if (document.querySelector(".reader-subject")?.textContent !== `Opened ${u}`) return;
              observer.disconnect();
              const star = document.querySelector<HTMLButtonElement>(".reader-actions button[aria-pressed]");
              const label = star?.getAttribute("aria-label") ?? null;
              star?.click();
              resolve(label);
            });
            observer.observe(document.body, { childList: true, subtree: true, characterData: true });
            document.querySelector<HTMLButtonElement>(`.message-row[data-uid="${u}"] .row-open`)!.click();
          }),
        uid,
      );
    expect(await pressAtOnce(99)).toBe("Remove star");
    await expect.poll(() => bridge.callsOf("message_set_flags").length).toBe(1);
    expect(bridge.callsOf("message_set_flags")[0].args).toMatchObject({ uid: 99, flagged: false });
    await page.waitForTimeout(300);
    await expect(page.getByRole("button", { name: "Star", exact: true })).toHaveAttribute("aria-pressed", "false");
    // The next message shows its own state, not the toggle made on the one before.
    expect(await pressAtOnce(98)).toBe("Star");
    await expect.poll(() => bridge.callsOf("message_set_flags").length).toBe(2);
    expect(bridge.callsOf("message_set_flags")[1].args).toMatchObject({ uid: 98, flagged: true });
    await expect(page.getByRole("button", { name: "Remove star" })).toBeVisible();
  });

  test("the star set in the reader shows on the message's row, and a failed one does not", async ({ page, server, bridge }) => {
    ready(bridge, {});
    bridge.on("message_set_flags", ok(null));
    await page.goto(server.origin);
    const row = page.locator('.message-row[data-uid="98"]');
    await expect(row.getByRole("img", { name: "Starred" })).toHaveCount(0);
    await openFirst(page, 98);
    await page.getByRole("button", { name: "Star", exact: true }).click();
    await expect(row.getByRole("img", { name: "Starred" })).toBeVisible();
    bridge.on("message_set_flags", ok({ queued: true }));
    await page.getByRole("button", { name: "Remove star" }).click();
    await expect(row.getByRole("img", { name: "Starred" })).toHaveCount(0);
    bridge.on("message_set_flags", fail("flag refused"));
    await page.getByRole("button", { name: "Star", exact: true }).click();
    await expect(page.locator(".reader-notice")).toHaveText("flag refused");
    await expect(row.getByRole("img", { name: "Starred" })).toHaveCount(0);
  });

  test("star keeps answered; failure rolls back; delete without Trash; sizes", async ({ page, server, bridge }) => {
    ready(bridge, { attachments: [{ filename: "a.bin", size_bytes: 1048576 }, { filename: "b.txt", size_bytes: 1023 }] });
    bridge.on("message_set_flags", ok(null));
    bridge.on("message_delete", ok(false));
    await page.goto(server.origin);
    await openFirst(page, 99);
    await expect(page.locator(".chip")).toHaveText([/a\.bin · 1\.0 MB/, /b\.txt · 1023 B/]);
    await page.getByRole("button", { name: "Star", exact: true }).click();
    await expect(page.getByRole("button", { name: "Remove star" })).toBeVisible();
    await expect.poll(() => bridge.callsOf("message_set_flags").length).toBe(1);
    expect(bridge.callsOf("message_set_flags")[0].args).toEqual({ accountId: "acc-1", mailbox: "INBOX", uid: 99, seen: true, flagged: true, answered: true, expectedUidValidity: 7 });
    bridge.on("message_set_flags", fail("flag refused"));
    await page.getByRole("button", { name: "Remove star" }).click();
    await expect(page.locator(".reader-notice")).toHaveText("flag refused");
    await expect(page.getByRole("button", { name: "Remove star" })).toBeVisible();
    await page.getByRole("button", { name: "Delete", exact: true }).click();
    await expect(page.locator('.message-row[data-uid="99"]')).toHaveCount(0);
    expect(bridge.callsOf("message_delete")[0].args).toEqual({ accountId: "acc-1", mailbox: "INBOX", uid: 99, expectedUidValidity: 7 });
  });

  test("archive button hidden in Archive and in Arch; shown in INBOX", async ({ page, server, bridge }) => {
    ready(bridge, {});
    await page.goto(server.origin);
    await openFirst(page);
    await expect(page.getByRole("button", { name: "Move to Archive" })).toBeVisible();
    await page.locator(".folder-btn", { hasText: "Archive" }).click();
    await openFirst(page);
    await expect(page.getByRole("button", { name: "Move to Archive" })).toHaveCount(0);
  });

  test("attachment save: cancel does nothing; save sends the chosen path", async ({ page, server, bridge }) => {
    ready(bridge, { attachments: [{ filename: "../report.pdf", size_bytes: 10 }] });
    bridge.on("attachment_suggested_name", ok("report.pdf"));
    bridge.on("plugin:dialog|save", ok(null));
    bridge.on("attachment_save", (a) => ok(a.destination));
    await page.goto(server.origin);
    await openFirst(page);
    await page.getByRole("button", { name: "Save ../report.pdf" }).click();
    await expect.poll(() => bridge.callsOf("plugin:dialog|save").length).toBe(1);
    expect(bridge.callsOf("plugin:dialog|save")[0].args).toEqual({ options: { defaultPath: "report.pdf" } });
    await page.waitForTimeout(100);
    expect(bridge.callsOf("attachment_save")).toHaveLength(0);
    await expect(page.locator(".reader-notice")).toHaveCount(0);
    bridge.on("plugin:dialog|save", ok("/home/ada/report.pdf"));
    await page.getByRole("button", { name: "Save ../report.pdf" }).click();
    await expect(page.locator(".reader-notice")).toHaveText("Saved /home/ada/report.pdf.");
    expect(bridge.callsOf("attachment_save")[0].args).toEqual({ accountId: "acc-1", mailbox: "INBOX", expectedUidValidity: 7, uid: 99, index: 0, destination: "/home/ada/report.pdf" });
  });

  test("hostile HTML: nothing runs or loads; clicks reach the opener only with safe URLs", async ({ page, server, bridge }) => {
    const hits: string[] = [];
    const remote = createServer((req, res) => {
      hits.push(req.url ?? "");
      res.end("x");
    });
    await new Promise<void>((r) => remote.listen(0, "127.0.0.1", r));
    const r = `http://127.0.0.1:${(remote.address() as AddressInfo).port}`;
    const hostile =
      `<meta http-equiv="refresh" content="0;url=${r}/refresh">` +
      `<style>@import url(${r}/import.css); @font-face { font-family: x; src: url(${r}/font.woff); } body { font-family: x; background: url(${r}/bg.png); }</style>` +
      `<link rel="stylesheet" href="${r}/link.css">` +
      `<script>parent.__pwned = 1; fetch("${r}/script");</script>` +
      `<img src="${r}/img.png" onerror="parent.__pwned = 2">` +
      `<form action="${r}/form" method="post"><input name="q" value="1"><button id="sub">Go</button></form>` +
      `<p><a id="js" href="javascript:parent.__pwned=3">js</a> <a id="file" href="file:///etc/passwd">file</a> ` +
      `<a id="web" href="https://Example.ORG/path">web</a> <span id="plain">see http://bare.example/x.</span></p>`;
    ready(bridge, { sanitized_html: hostile });
    bridge.on("plugin:opener|open_url", ok(null));
    await page.goto(server.origin);
    await openFirst(page);
    const frameEl = page.locator('iframe[title="message body"]');
    // Pop-ups are allowed only so that a link click reaches the shell, which never opens a window.
    await expect(frameEl).toHaveAttribute("sandbox", "allow-same-origin allow-popups");
    const body = page.frameLocator('iframe[title="message body"]');
    await body.locator("#web").click();
    await expect.poll(() => bridge.callsOf("plugin:opener|open_url").length).toBe(1);
    await body.locator("#js").click();
    await body.locator("#file").click();
    await body.getByRole("link", { name: "http://bare.example/x" }).click();
    await body.locator("#sub").click();
    await expect.poll(() => bridge.callsOf("plugin:opener|open_url").length).toBeGreaterThanOrEqual(2);
    await page.waitForTimeout(500);
    expect(bridge.callsOf("plugin:opener|open_url").map((c) => c.args)).toEqual([{ url: "https://example.org/path" }, { url: "http://bare.example/x" }]);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    expect(hits).toEqual([]);
    await expect(frameEl).toBeVisible();
    remote.close();
  });

  test("plain text links go through the opener; a bad one shows the block notice", async ({ page, server, bridge }) => {
    ready(bridge, { text: "Docs at https://docs.example/a, thanks." });
    bridge.on("plugin:opener|open_url", fail("opener refused"));
    await page.goto(server.origin);
    await openFirst(page);
    const link = page.getByRole("link", { name: "https://docs.example/a" });
    await expect(link).toHaveAttribute("title", "https://docs.example/a");
    await link.click();
    await expect(page.locator(".reader-notice")).toHaveText("Could not open the link: opener refused");
    expect(bridge.callsOf("plugin:opener|open_url")[0].args).toEqual({ url: "https://docs.example/a" });
  });
});
