import { defineConfig } from "@playwright/test";

export default defineConfig({
  testDir: ".",
  testMatch: /.*\.test\.ts$/,
  outputDir: process.env.LP_FRONTEND_OUT ?? "../../build/frontend-test-results",
  fullyParallel: true,
  workers: 3,
  reporter: [["list"]],
  // Generous bounds: on two busy cores a first page load alone can take several seconds. The
  // assertions wait for what they expect, so a longer bound only costs time when one fails.
  timeout: 60_000,
  expect: { timeout: 15_000 },
  use: {
    browserName: "chromium",
    headless: true,
    launchOptions: {
      executablePath: "/usr/bin/chromium",
      args: [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
    },
  },
});
