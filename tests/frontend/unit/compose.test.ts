import { test, expect } from "../support/bridge";
import { loadModule } from "../support/harness";

const base = { uid: 5, uid_validity: 9, subject: "Plans", from: "Bob <bob@example.org>", to: ["Ada <ADA@example.org>"], cc: [], date_unix: null, text: "Hi", attachments: [], encryption: { body_encrypted: false, signature: "Absent" } };

test.describe("reply, forward and draft preparation", () => {
  test.beforeEach(async ({ page }) => {
    await loadModule(page, "lib/compose.ts", "lpCompose");
  });

  test("subjects and bare addresses", async ({ page }) => {
    const out = await page.evaluate(() => {
      const m = (window as any).lpCompose;
      return {
        re: ["RE: Plans", "  Plans ", "", null, "Re:x", "Fwd: a"].map((s) => m.replySubject(s)),
        fwd: ["Fw: Plans", "FWD: x", "", null].map((s) => m.forwardSubject(s)),
        bare: ["Ada <a@x.y>", " a@x.y ", "x <y> <z@q.r>", "broken <a@x", "<>"].map((s) => m.bareAddress(s)),
      };
    });
    expect(out.re).toEqual(["RE: Plans", "Re: Plans", "Re: ", "Re: ", "Re:x", "Re: Fwd: a"]);
    expect(out.fwd).toEqual(["Fwd: Fw: Plans", "FWD: x", "Fwd: ", "Fwd: "]);
    expect(out.bare).toEqual(["a@x.y", "a@x.y", "z@q.r", "broken <a@x", ""]);
  });

  test("reply to all: own address left out in any case, repeats dropped, first form wins", async ({ page }) => {
    const rows: [Record<string, unknown>, string | null, { to: string; cc: string }][] = [
      [{ from: "Bob <bob@x.org>", to: ["a@x.org", "b@x.org"], cc: ["B@X.org", "c@x.org"] }, "me@x.org", { to: "Bob <bob@x.org>", cc: "a@x.org, b@x.org, c@x.org" }],
      [{ from: "Me <ME@x.org>", to: ["a@x.org"], cc: ["me@x.org", "Bob <bob@x.org>"] }, "Me <me@X.org>", { to: "", cc: "a@x.org, Bob <bob@x.org>" }],
      [{ from: "bob@x.org", to: ["Bob B <BOB@x.org>", "a@x.org"], cc: [] }, null, { to: "bob@x.org", cc: "a@x.org" }],
      [{ from: null, to: [], cc: [] }, "me@x.org", { to: "", cc: "" }],
    ];
    const out = await page.evaluate((rs) => rs.map(([msg, own]) => (window as any).lpCompose.replyAllRecipients(msg, own)), rows);
    rows.forEach((r, i) => expect(out[i], JSON.stringify(r[0])).toEqual(r[2]));
  });

  test("forward body, protection and attachment notices", async ({ page }) => {
    const out = await page.evaluate((b) => {
      const m = (window as any).lpCompose;
      const enc = { ...b, text: "  ", attachments: [{ filename: "a" }, { filename: "b" }], encryption: { body_encrypted: true, signature: "Valid" } };
      return {
        plain: m.composeSeed("forward", { ...b, to: ["a@x.y", "b@x.y"] }, null),
        enc: m.composeSeed("forward", enc, null),
        encOnly: m.forwardProtectionNotice({ ...b, encryption: { body_encrypted: true, signature: "Invalid" } }),
        signedOnly: m.forwardProtectionNotice({ ...b, encryption: { body_encrypted: false, signature: "ValidUnverifiedKey" } }),
        clearWithAttachments: m.forwardAttachmentNotice({ ...b, attachments: [{ filename: "x" }] }),
        dated: m.forwardBody({ ...b, date_unix: 1767000000 }).split("\n")[4].startsWith("Date: "),
      };
    }, base);
    expect(out.plain.body).toBe("\n\n---------- Forwarded message ----------\nFrom: Bob <bob@example.org>\nSubject: Plans\nTo: a@x.y, b@x.y\n\nHi");
    expect(out.plain).toMatchObject({ to: "", cc: "", bcc: "", subject: "Fwd: Plans", protectionNotice: null, attachmentNotice: null, bodyHtml: null });
    expect(out.enc.body.endsWith("\n\n(this message had no plain-text body)")).toBe(true);
    expect(out.enc.protectionNotice).toContain("encrypted and signed. Forwarding it does NOT pass either on");
    expect(out.enc.protectionNotice).toContain("sender\u2019s signature");
    expect(out.enc.attachmentNotice).toBe("The 2 attachment(s) on this message are inside its encryption and cannot be forwarded. Only the text below will be sent.");
    expect(out.encOnly).toContain("Pick an encrypted option, or these contents leave in the clear.");
    expect(out.signedOnly).toBe("The original sender\u2019s signature cannot be forwarded. The recipient will have no proof of who wrote the quoted text.");
    expect(out.clearWithAttachments).toBeNull();
    expect(out.dated).toBe(true);
  });

  test("editing a draft: attachments fetched in order, one failure recorded and named", async ({ page }) => {
    const out = await page.evaluate(async (b) => {
      const m = (window as any).lpCompose;
      const calls: number[] = [];
      const draft = { ...b, bcc: ["z@x.y"], sanitized_html: "<p>Hi</p>", attachments: [
        { filename: "a.txt", mime_type: "text/plain", size_bytes: 3 }, { filename: "", size_bytes: 0 }, { filename: "c.pdf", mime_type: "application/pdf", size_bytes: 9 }] };
      const seed = await m.prepareComposeSeed("edit_draft", draft, {
        accountId: "acc-1", ownAddress: "ada@example.org", folder: "Drafts",
        attachmentGet: async (...args: unknown[]) => {
          calls.push(args[4] as number);
          if (args[4] === 1) throw { code: "X", message: "gone", recommended_action: "" };
          return { filename: `f${args[4]}`, mime_type: "text/plain", bytes: [1], inline: false, content_id: null, args };
        },
      });
      const noValidity = await m.prepareComposeSeed("edit_draft", { ...b, uid_validity: null }, { accountId: "acc-1", ownAddress: null, folder: "Drafts", attachmentGet: async () => null });
      const unsupported = await m.prepareComposeSeed("reply", { ...b, has_unsupported_content: true, unsupported_content_reason: "R" }, { accountId: "acc-1", ownAddress: null, folder: "INBOX", attachmentGet: async () => null });
      return { seed, calls, noValidity, unsupported };
    }, base);
    expect(out.calls).toEqual([0, 1, 2]);
    expect(out.seed.existingAttachments.map((a: { filename: string }) => a.filename)).toEqual(["f0", "f2"]);
    expect(out.seed.existingAttachments[0].args).toEqual(["acc-1", "Drafts", 9, 5, 0]);
    expect(out.seed.failedAttachments).toEqual([{ index: 1, filename: "attachment #2", mime_type: "application/octet-stream", size_bytes: 0, error: "gone" }]);
    expect(out.seed.unsupportedContentReason).toBe("Failed to load draft attachment(s): attachment #2. Saving and sending are blocked to prevent data loss.");
    expect(out.seed.hasUnsupportedContent).toBe(false);
    expect(out.seed).toMatchObject({ title: "Edit Draft", to: "Ada <ADA@example.org>", bcc: "z@x.y", bodyHtml: "<p>Hi</p>", body: "Hi", draftIdentity: { mailbox: "Drafts", uid_validity: 9, uid: 5 } });
    expect(out.noValidity.draftIdentity).toBeUndefined();
    expect(out.unsupported).toMatchObject({ title: "Reply", hasUnsupportedContent: true, unsupportedContentReason: "R", to: "Bob <bob@example.org>", body: "" });
  });
});
