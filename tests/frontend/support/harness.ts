// Loads one front-end module on its own in a blank page, with the test bridge in place.
import * as esbuild from "esbuild";
import path from "node:path";
import type { Page } from "@playwright/test";

const SRC = path.resolve(__dirname, "../../../frontend/src");

export async function loadModule(page: Page, modulePath: string, globalName: string): Promise<void> {
  const built = await esbuild.build({
    stdin: {
      contents: `import * as m from ${JSON.stringify(path.join(SRC, modulePath))}; (window as any)[${JSON.stringify(globalName)}] = m;`,
      loader: "ts",
      resolveDir: SRC,
    },
    bundle: true,
    format: "esm",
    write: false,
    jsx: "automatic",
    jsxImportSource: "preact",
    nodePaths: [path.resolve(__dirname, "../../../frontend/node_modules")],
  });
  const code = built.outputFiles[0].text;
  await page.route("http://harness.test/**", (route) => {
    const url = route.request().url();
    if (url.endsWith("/module.js")) return route.fulfill({ contentType: "text/javascript", body: code });
    return route.fulfill({ contentType: "text/html", body: `<!doctype html><script type="module" src="/module.js"></script>` });
  });
  await page.goto("http://harness.test/");
  await page.waitForFunction((name) => name in window, globalName);
}
