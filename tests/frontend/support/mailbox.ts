// A ready main screen over the fixture account, folders and messages.
import { expect, fixture, ok, type Bridge } from "./bridge";
import type { Page } from "@playwright/test";

export const ACCOUNTS = fixture<{ id: string; email_address: string }[]>("accounts.json");
export const FOLDERS = fixture<unknown[]>("folders.json");
export const MESSAGES = fixture<Record<string, unknown>[]>("messages.json");

export const plainView = (uid: unknown, extra: Record<string, unknown> = {}) => ({
  uid, uid_validity: 7, subject: "Plans", from: "Bob <bob@example.org>", to: ["ada@example.org", "Cy <cy@example.org>"], cc: [], bcc: [],
  date_unix: 1767000000, text: "Hello there", sanitized_html: null, attachments: [], blocked_remote_images: false,
  encryption: { scheme: "None", body_encrypted: false, subject_encrypted: false, signature: "Absent", signing_key_fingerprint: null, warnings: [] },
  learned_pgp_key: null, pgp_key_change: null, flagged: false, has_unsupported_content: false, unsupported_content_reason: null, ...extra,
});

export function readyMailbox(bridge: Bridge, settings: Record<string, unknown> = {}) {
  bridge.on("applock_status", ok({ armed: false, unlocked: true }));
  bridge.on("accounts_list", ok(ACCOUNTS.slice(0, 1)));
  bridge.on("settings_get", ok({ auto_lock_after_secs: 0, undo_send_secs: 0, ...settings }));
  bridge.on("provider_preset", ok(null));
  bridge.on("mailboxes_list", ok(FOLDERS));
  bridge.on("messages_list", ok(MESSAGES));
  bridge.on("mailbox_archive_name", ok("Archive"));
  bridge.on("identities_list", ok([]));
  bridge.on("contacts_autocomplete", ok([]));
  bridge.on("message_get", (a) => ok(plainView(a.uid)));
  bridge.on("plugin:event|listen", ok(1));
  bridge.on("plugin:event|unlisten", ok(null));
}

export async function openMessage(page: Page, uid = 99) {
  await page.locator(`.message-row[data-uid="${uid}"] .row-open`).click();
  await expect(page.locator(".reader-pane")).toBeVisible();
}

export const composeDialog = (page: Page) => page.getByRole("dialog");
