import { test, expect, ok, fail } from "../support/bridge";
import { expectNoSeriousViolations } from "../support/axe";
import { answerConfirms, openDialog, readyScreen } from "../support/screens";
import type { Bridge } from "../support/bridge";

const CONTACTS = [
  { id: "c1", displayName: "Grace Hopper", addresses: ["grace@navy.example", "g.hopper@work.example"], notes: "Compilers", trustState: "Unknown", updatedAt: 1 },
  { id: "c2", displayName: "Alan", addresses: ["alan@bletchley.example"], notes: null, trustState: "Unknown", updatedAt: 2 },
];
const KEYS = [
  { address: "bob@example.org", fingerprint: "aaaa1111bbbb2222cccc3333dddd4444eeee5555", trust: "KeyChanged", source: "autocrypt", previousFingerprints: ["0000111122223333444455556666777788889999", "9999888877776666555544443333222211110000"] },
  { address: "eve@example.org", fingerprint: "ffff1111", trust: "KeyChanged", source: "manual_import", previousFingerprints: [] },
  { address: "carol@example.org", fingerprint: "1234abcd", trust: "VerifiedKey", source: "manual_import", previousFingerprints: [] },
  { address: "mallory@example.org", fingerprint: "dead", trust: "Distrusted", source: "autocrypt", previousFingerprints: [] },
  { address: "odd@example.org", fingerprint: "beef", trust: "SomethingNew", source: "manual_import", previousFingerprints: [] },
];

function withContacts(bridge: Bridge, contacts: unknown[] = CONTACTS, keys: unknown[] = KEYS) {
  readyScreen(bridge);
  bridge.on("contacts_list", ok(contacts));
  bridge.on("pgp_peer_keys", ok(keys));
}

test.describe("contacts and keys dialog", () => {
  test("no contacts at all, and no match, read differently", async ({ page, server, bridge }) => {
    withContacts(bridge, []);
    await openDialog(page, server.origin, "Contacts and keys");
    await expect(page.locator(".contacts-empty")).toHaveText("No contacts yet. People you write to are added as you send.");
    await expect(page.getByText("Stored only in LumenPost’s encrypted database on this computer. Nothing is uploaded, and suggestions while you type never ask a server.")).toBeVisible();
    withContacts(bridge);
    await page.getByRole("button", { name: "Close" }).click();
    await page.getByTitle("Contacts and keys", { exact: true }).click();
    await expect(page.getByRole("list", { name: "Contacts" }).locator("li")).toHaveCount(2);
    await page.getByPlaceholder("Find a contact").fill("zzz");
    await expect(page.locator(".contacts-empty")).toHaveText("No match.");
  });

  const searches: [string, string[]][] = [
    ["  HOPPER@work ", ["Grace Hopper"]],
    ["bletch", ["Alan"]],
    ["grace h", ["Grace Hopper"]],
    ["", ["Grace Hopper", "Alan"]],
  ];
  for (const [search, names] of searches) {
    test(`search "${search}" finds by name or part of an address, case-blind`, async ({ page, server, bridge }) => {
      withContacts(bridge);
      await openDialog(page, server.origin, "Contacts and keys");
      await page.getByPlaceholder("Find a contact").fill(search);
      await expect(page.locator(".contact-row .medium")).toHaveText(names);
    });
  }

  test("row shows addresses and notes; editing starts from the contact", async ({ page, server, bridge }) => {
    withContacts(bridge);
    await openDialog(page, server.origin, "Contacts and keys");
    const grace = page.locator(".contact-row").first();
    await expect(grace).toContainText("grace@navy.example, g.hopper@work.example");
    await expect(grace).toContainText("Compilers");
    await page.getByRole("button", { name: "Edit Grace Hopper" }).click();
    await expect(page.getByRole("textbox", { name: "Contact name" })).toHaveValue("Grace Hopper");
    await expect(page.getByRole("textbox", { name: "Contact email addresses" })).toHaveValue("grace@navy.example, g.hopper@work.example");
    await expect(page.getByRole("textbox", { name: "Contact notes" })).toHaveValue("Compilers");
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("button", { name: "Edit Alan" }).click();
    await expect(page.getByRole("textbox", { name: "Contact notes" })).toHaveValue("");
  });

  test("saving splits addresses at commas, semicolons and line breaks; a refusal keeps the form", async ({ page, server, bridge }) => {
    withContacts(bridge);
    bridge.on("contacts_save", fail({ code: "AccountConfigurationInvalid", message: "One of the addresses is not a valid email address.", recommended_action: "" }));
    await openDialog(page, server.origin, "Contacts and keys");
    await page.getByRole("button", { name: "New contact" }).click();
    await page.getByPlaceholder("Name", { exact: true }).fill("Ada");
    await page.getByPlaceholder("Email addresses (comma-separated)").fill(" a@x.org ,, b@y.org;c@z.org ; ");
    await page.getByRole("button", { name: "Save contact" }).click();
    await expect(page.locator(".contacts-panel [role=alert]")).toHaveText("One of the addresses is not a valid email address.");
    await expect(page.getByRole("textbox", { name: "Contact name" })).toHaveValue("Ada");
    expect(bridge.callsOf("contacts_save")[0].args).toEqual({ input: { id: null, displayName: "Ada", addresses: ["a@x.org", "b@y.org", "c@z.org"], notes: null } });

    const release = bridge.hold("contacts_save", ok(CONTACTS[0]));
    await page.getByRole("textbox", { name: "Contact notes" }).fill("line\nbreak");
    await page.getByRole("textbox", { name: "Contact email addresses" }).fill("a@x.org\r\n\nd@w.org\n");
    const lists = bridge.callsOf("contacts_list").length;
    await page.getByRole("button", { name: "Save contact" }).click();
    await expect(page.getByRole("button", { name: "Saving…" })).toBeDisabled();
    release();
    await expect(page.locator(".contact-form")).toHaveCount(0);
    expect(bridge.callsOf("contacts_save")[1].args.input).toEqual({ id: null, displayName: "Ada", addresses: ["a@x.org", "d@w.org"], notes: "line\nbreak" });
    await expect.poll(() => bridge.callsOf("contacts_list").length).toBe(lists + 1);
  });

  test("delete asks first; no sends nothing; yes removes and reloads", async ({ page, server, bridge }) => {
    withContacts(bridge);
    bridge.on("contacts_remove", ok(null));
    const asked = answerConfirms(page, [false, true]);
    await openDialog(page, server.origin, "Contacts and keys");
    await page.getByRole("button", { name: "Delete Alan" }).click();
    await expect.poll(() => asked.length).toBe(1);
    expect(asked[0]).toBe("Delete Alan from your contacts? Their mail is not affected.");
    await page.waitForTimeout(100);
    expect(bridge.callsOf("contacts_remove")).toHaveLength(0);
    await page.getByRole("button", { name: "Delete Alan" }).click();
    await expect.poll(() => bridge.callsOf("contacts_remove").length).toBe(1);
    expect(bridge.callsOf("contacts_remove")[0].args).toEqual({ id: "c2" });
    await expect.poll(() => bridge.callsOf("contacts_list").length).toBe(2);
  });

  test("keys: badge, cards in order, trust labels, grouped fingerprints", async ({ page, server, bridge }) => {
    withContacts(bridge);
    await openDialog(page, server.origin, "Contacts and keys");
    const keysTab = page.getByRole("tab", { name: /^Keys/ });
    await expect(keysTab.locator(".badge")).toHaveText("2 to review");
    await keysTab.click();
    const cards = page.locator(".key-card");
    await expect(cards).toHaveCount(2);
    await expect(cards.nth(0).locator("h4")).toHaveText("The key for bob@example.org changed");
    await expect(cards.nth(0)).toContainText("Ask bob@example.org for their key fingerprint another way — a call, PenumbriX, in person — and compare it with the new one below.");
    await expect(cards.nth(0).locator("dd")).toHaveText(["9999 8888 7777 6666 5555 4444 3333 2222 1111 0000", "AAAA 1111 BBBB 2222 CCCC 3333 DDDD 4444 EEEE 5555"]);
    await expect(cards.nth(0).locator("dt").nth(1)).toHaveText("New key (learned via autocrypt)");
    await expect(cards.nth(1).locator("dd").first()).toHaveText("Not recorded (changed before this version)");
    await expect(page.getByText("No key changes are waiting.", { exact: false })).toHaveCount(0);
    const rows = page.getByRole("list", { name: "Correspondent keys" }).locator("li");
    await expect(rows).toHaveCount(3);
    await expect(rows.nth(0)).toContainText("Verified by you");
    await expect(rows.nth(0)).toContainText("1234 ABCD");
    await expect(rows.nth(1)).toContainText("Rejected");
    await expect(rows.nth(2)).toContainText("SomethingNew");
  });

  test("accept waits for the comparison tick, reject does not; deciding the last change drops the badge", async ({ page, server, bridge }) => {
    let keys = KEYS.slice();
    withContacts(bridge);
    bridge.on("pgp_peer_keys", () => ok(keys));
    bridge.on("pgp_verify_peer_key", (a) => {
      keys = keys.map((k) => (k.address === (a.input as { address: string }).address ? { ...k, trust: "VerifiedKey" } : k));
      return ok(null);
    });
    bridge.on("pgp_distrust_peer_key", (a) => {
      keys = keys.map((k) => (k.address === a.address ? { ...k, trust: "Distrusted" } : k));
      return ok(null);
    });
    await openDialog(page, server.origin, "Contacts and keys");
    await page.getByRole("tab", { name: /^Keys/ }).click();
    const bob = page.getByRole("region", { name: "The key for bob@example.org changed" });
    const accept = bob.getByRole("button", { name: "Accept the new key" });
    await expect(accept).toBeDisabled();
    await expect(bob.getByRole("button", { name: "Reject it" })).toBeEnabled();
    await bob.getByRole("checkbox", { name: "I compared the new fingerprint with bob@example.org and it matches" }).check();
    await accept.click();
    await expect(page.locator(".key-card")).toHaveCount(1);
    expect(bridge.callsOf("pgp_verify_peer_key")[0].args).toEqual({ input: { account_id: "acc-1", address: "bob@example.org", fingerprint: KEYS[0].fingerprint } });
    await expect(page.locator(".tab .badge")).toHaveText("1 to review");
    await page.getByRole("region", { name: "The key for eve@example.org changed" }).getByRole("button", { name: "Reject it" }).click();
    await expect(page.locator(".key-card")).toHaveCount(0);
    expect(bridge.callsOf("pgp_distrust_peer_key")[0].args).toEqual({ accountId: "acc-1", address: "eve@example.org" });
    await expect(page.getByText("No key changes are waiting. If a correspondent’s key changes, it appears here and is not used until you decide.")).toBeVisible();
    await expect(page.locator(".tab .badge")).toHaveCount(0);
  });

  test("a failed decision shows in its card; a failed key load counts no badge", async ({ page, server, bridge }) => {
    withContacts(bridge);
    bridge.on("pgp_distrust_peer_key", fail({ code: "PolicyViolation", message: "no key on record for this contact", recommended_action: "" }));
    await openDialog(page, server.origin, "Contacts and keys");
    await page.getByRole("tab", { name: /^Keys/ }).click();
    const bob = page.getByRole("region", { name: "The key for bob@example.org changed" });
    await bob.getByRole("button", { name: "Reject it" }).click();
    await expect(bob.getByRole("alert")).toHaveText("no key on record for this contact");
    bridge.on("pgp_peer_keys", fail("pgp_peer_keys refused"));
    await page.getByRole("tab", { name: "Contacts" }).click();
    await expect(page.locator(".tab .badge")).toHaveCount(0);
  });

  test.describe("accessibility", () => {
    test.use({ bypassCSP: true });
    test("both tabs: no serious violations", async ({ page, server, bridge }) => {
      withContacts(bridge);
      await openDialog(page, server.origin, "Contacts and keys");
      await expect(page.locator(".contact-row")).toHaveCount(2);
      await expectNoSeriousViolations(page, "contacts");
      await page.getByRole("tab", { name: /^Keys/ }).click();
      await expect(page.locator(".key-card")).toHaveCount(2);
      await expectNoSeriousViolations(page, "keys-review");
    });
  });
});
