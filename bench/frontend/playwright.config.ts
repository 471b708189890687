import { defineConfig } from "@playwright/test";
import base from "../../tests/frontend/playwright.config";

export default defineConfig({
  ...base,
  testDir: ".",
  testMatch: /.*\.bench\.ts$/,
  workers: 1,
  fullyParallel: false,
  timeout: 300_000,
  outputDir: "../../build/frontend-bench-results",
});
