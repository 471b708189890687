// Runs axe-core in the page (the context must bypass the page's policy to inject it).
import path from "node:path";
import { expect, type Page } from "@playwright/test";

const AXE = path.resolve(__dirname, "../../../frontend/node_modules/axe-core/axe.min.js");

export async function expectNoSeriousViolations(page: Page, screenshot: string): Promise<void> {
  await page.addScriptTag({ path: AXE });
  const violations = await page.evaluate(async () => {
    const result = await (window as unknown as { axe: { run: () => Promise<{ violations: { id: string; impact: string; nodes: unknown[] }[] }> } }).axe.run();
    return result.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => `${v.id}: ${(v.nodes as { target: unknown }[]).map((n) => JSON.stringify(n.target)).join(" ")}`);
  });
  expect(violations).toEqual([]);
  const shot = await page.screenshot({ path: test_output(screenshot) });
  expect(shot.length).toBeGreaterThan(1000);
}

function test_output(name: string): string {
  return path.join(process.env.LP_FRONTEND_OUT ?? path.resolve(__dirname, "../../../build/frontend-test-results"), "screens", `${name}.png`);
}
