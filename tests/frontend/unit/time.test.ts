import { test, expect } from "../support/bridge";
import { loadModule } from "../support/harness";

type Choice = { label: string; at: number };

test.describe("schedule times (Berlin)", () => {
  test.use({ timezoneId: "Europe/Berlin", locale: "en-GB" });
  test.beforeEach(async ({ page }) => {
    await loadModule(page, "lib/time.ts", "lpTime");
  });

  test("choices by hour and weekday: evening cut-off, Monday, Sunday, send kind", async ({ page }) => {
    // Local wall-clock moments; each row: now, kind, the labels offered and the local times they name.
    const rows: [string, string, [string, string][]][] = [
      ["2026-03-04T17:29:00", "snooze", [
        ["In 3 hours", "2026-03-04T20:29"], ["This evening (18:00)", "2026-03-04T18:00"], ["Tomorrow morning (08:00)", "2026-03-05T08:00"],
        ["Monday morning (08:00)", "2026-03-09T08:00"], ["In a week", "2026-03-11T08:00"]]],
      ["2026-03-04T17:40:00", "snooze", [
        ["In 3 hours", "2026-03-04T20:40"], ["Tomorrow morning (08:00)", "2026-03-05T08:00"],
        ["Monday morning (08:00)", "2026-03-09T08:00"], ["In a week", "2026-03-11T08:00"]]],
      ["2026-03-04T17:30:00", "send", [["Tomorrow morning (08:00)", "2026-03-05T08:00"], ["Monday morning (08:00)", "2026-03-09T08:00"]]],
      ["2026-03-02T09:00:00", "send", [
        ["This evening (18:00)", "2026-03-02T18:00"], ["Tomorrow morning (08:00)", "2026-03-03T08:00"], ["Monday morning (08:00)", "2026-03-09T08:00"]]],
      ["2026-03-08T10:00:00", "send", [
        ["This evening (18:00)", "2026-03-08T18:00"], ["Tomorrow morning (08:00)", "2026-03-09T08:00"], ["Monday morning (08:00)", "2026-03-09T08:00"]]],
    ];
    const out = await page.evaluate((rs) => rs.map(([now, kind]) => {
      const m = (window as any).lpTime;
      return m.scheduleChoices(new Date(now), kind).map((c: Choice) => [c.label, m.toLocalInputValue(c.at)]);
    }), rows);
    rows.forEach((r, i) => expect(out[i], `${r[0]} ${r[1]}`).toEqual(r[2]));
  });

  test("a week later stays 08:00 across both summer-time changes", async ({ page }) => {
    const out = await page.evaluate(() => {
      const m = (window as any).lpTime;
      return ["2026-03-25T23:30:00", "2026-10-22T06:00:00"].map((now) => {
        const week = m.scheduleChoices(new Date(now), "snooze").find((c: Choice) => c.label === "In a week").at;
        return [m.toLocalInputValue(week), (week - m.unixSeconds(m.dayAt(new Date(now), 0, 8))) / 3600];
      });
    });
    expect(out).toEqual([["2026-04-01T08:00", 167], ["2026-10-29T08:00", 169]]);
  });

  test("local field values: round trip, leading zeros, partial and invalid texts", async ({ page }) => {
    const out = await page.evaluate(() => {
      const m = (window as any).lpTime;
      const at = m.unixSeconds(new Date(2026, 2, 5, 8, 5, 30));
      return {
        text: m.toLocalInputValue(at),
        back: m.fromLocalInputValue("2026-03-05T08:05") === m.unixSeconds(new Date(2026, 2, 5, 8, 5)),
        bad: ["", "2026-03", "2026-03-05", "2026-13-05T08:00", "2026-02-30T08:00", "soon", "2026-03-05T24:10"].map((t) => m.fromLocalInputValue(t)),
      };
    });
    expect(out.text).toBe("2026-03-05T08:05");
    expect(out.back).toBe(true);
    expect(out.bad).toEqual([null, null, null, null, null, null, null]);
  });

  test("schedule text: today, tomorrow at midnight, later with weekday", async ({ page }) => {
    const out = await page.evaluate(() => {
      const m = (window as any).lpTime;
      const now = new Date(2026, 2, 4, 10, 0);
      return [new Date(2026, 2, 4, 23, 59), new Date(2026, 2, 5, 0, 0), new Date(2026, 2, 6, 9, 7)].map((d) =>
        m.formatScheduleTime(m.unixSeconds(d), now),
      );
    });
    expect(out[0]).toBe("Today 23:59");
    expect(out[1]).toBe("Tomorrow 00:00");
    expect(out[2]).toMatch(/^Fri,? 6 Mar 09:07$/);
  });
});

test.describe("address fields", () => {
  test.beforeEach(async ({ page }) => {
    await loadModule(page, "lib/addresses.ts", "lpAddr");
  });

  test("tokens, completion and sets", async ({ page }) => {
    const out = await page.evaluate(() => {
      const m = (window as any).lpAddr;
      return {
        last: ["a@x.y;\n bo", "", "  al ", "a@x.y, b@x.y,"].map((t) => m.lastAddressToken(t)),
        complete: [["a@x.y, bo", "bob@x.y"], ["", "bob@x.y"], ["bo", "bob@x.y"], ["a@x.y;  \nbo", "bob@x.y"]].map(([t, a]) => m.completeAddressToken(t, a)),
        set: [...m.addressSet("Ada@X.org, ada@x.org; ,\n bob@y.org ")],
      };
    });
    expect(out.last).toEqual(["bo", "", "al", ""]);
    expect(out.complete).toEqual(["a@x.y, bob@x.y, ", "bob@x.y, ", "bob@x.y, ", "a@x.y; bob@x.y, "]);
    expect(out.set).toEqual(["ada@x.org", "bob@y.org"]);
  });
});
