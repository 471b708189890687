// The ready screen with one account (or the given ones), answered from the fixtures.
import { expect, type Page } from "@playwright/test";
import { fixture, ok, type Bridge } from "./bridge";

export const ACCOUNTS = fixture<{ id: string; display_name: string; email_address: string; imap_host: string }[]>("accounts.json");
const FOLDERS = fixture<unknown[]>("folders.json");
const MESSAGES = fixture<unknown[]>("messages.json");

export function readyScreen(bridge: Bridge, accounts: unknown[] = ACCOUNTS.slice(0, 1)): void {
  bridge.on("applock_status", ok({ armed: false, unlocked: true }));
  bridge.on("accounts_list", ok(accounts));
  bridge.on("settings_get", ok({ auto_lock_after_secs: 0 }));
  bridge.on("provider_preset", ok(null));
  bridge.on("mailboxes_list", ok(FOLDERS));
  bridge.on("messages_list", ok(MESSAGES));
  bridge.on("mailbox_archive_name", ok("Archive"));
}

/// Opens the ready screen and then the dialog behind the header button with this title.
export async function openDialog(page: Page, origin: string, button: string): Promise<void> {
  await page.goto(origin);
  await expect(page.locator(".message-row").first()).toBeVisible();
  await page.getByTitle(button, { exact: true }).click();
  await expect(page.getByRole("dialog")).toBeVisible();
}

/// Answers the next yes/no questions of the page with these answers, and records their texts.
export function answerConfirms(page: Page, answers: boolean[]): string[] {
  const asked: string[] = [];
  page.on("dialog", async (d) => {
    asked.push(d.message());
    if (answers.shift() ?? false) await d.accept();
    else await d.dismiss();
  });
  return asked;
}
