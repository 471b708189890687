// Bundles the front end into dist/: one script, one style sheet and the page that loads them.
import * as esbuild from "esbuild";
import { mkdir, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const out = path.join(here, "dist");

await rm(out, { recursive: true, force: true });
await mkdir(path.join(out, "assets"), { recursive: true });

const result = await esbuild.build({
  entryPoints: [path.join(here, "src", "main.tsx")],
  bundle: true,
  format: "esm",
  target: ["es2020", "safari15"],
  minify: true,
  jsx: "automatic",
  jsxImportSource: "preact",
  outdir: out,
  entryNames: "assets/index-[hash]",
  assetNames: "assets/[name]-[hash]",
  metafile: true,
  legalComments: "none",
  logLevel: "warning",
});

let script = "";
let style = "";
for (const file of Object.keys(result.metafile.outputs)) {
  const rel = "/" + path.relative(out, path.resolve(file)).split(path.sep).join("/");
  if (rel.endsWith(".js")) script = rel;
  else if (rel.endsWith(".css")) style = rel;
}
if (!script || !style) throw new Error("build: expected one script and one style sheet");

// No inline script: the page's policy allows only the hashed bundle.
const page =
  `<!doctype html>\n<html lang="en" class="dark">\n<head>\n` +
  `<meta charset="UTF-8">\n` +
  `<meta name="viewport" content="width=device-width, initial-scale=1.0">\n` +
  `<title>Penumbrix Mail</title>\n` +
  `<script type="module" crossorigin src="${script}"></script>\n` +
  `<link rel="stylesheet" crossorigin href="${style}">\n` +
  `</head>\n<body>\n<div id="root"></div>\n</body>\n</html>\n`;
await writeFile(path.join(out, "index.html"), page);
