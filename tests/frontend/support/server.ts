// Loopback server for the built page, sending the headers the shell sends for its own origin.
import { createHash } from "node:crypto";
import { readFile, readdir } from "node:fs/promises";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import path from "node:path";

export const DIST = path.resolve(__dirname, "../../../frontend/dist");

export const BASE_POLICY =
  "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self'; connect-src 'self'";

const TYPES: Record<string, string> = { ".html": "text/html", ".css": "text/css", ".js": "text/javascript" };

export interface PageServer {
  origin: string;
  policy: string;
  close(): Promise<void>;
}

async function scriptHashes(): Promise<string[]> {
  const files = await readdir(path.join(DIST, "assets"));
  const out: string[] = [];
  for (const f of files.filter((n) => n.endsWith(".js")).sort()) {
    const bytes = await readFile(path.join(DIST, "assets", f));
    out.push(`'sha256-${createHash("sha256").update(bytes).digest("base64")}'`);
  }
  return out;
}

export async function startPageServer(): Promise<PageServer> {
  const policy = `${BASE_POLICY}; script-src 'self' ${(await scriptHashes()).join(" ")}`;
  let origin = "";
  const server: Server = createServer(async (req, res) => {
    let rel = decodeURIComponent((req.url ?? "/").split(/[?#]/)[0]).replace(/\/$/, "").replace(/^\//, "");
    if (rel === "") rel = "index.html";
    let file = path.join(DIST, rel);
    if (!file.startsWith(DIST + path.sep)) file = path.join(DIST, "index.html");
    let body: Buffer;
    try {
      body = await readFile(file);
    } catch {
      file = path.join(DIST, "index.html");
      body = await readFile(file);
    }
    const ext = path.extname(file);
    const headers: Record<string, string> = {
      "Content-Type": TYPES[ext] ?? "application/octet-stream",
      "Access-Control-Allow-Origin": origin,
      "Cache-Control": "no-store",
    };
    if (ext === ".html") headers["Content-Security-Policy"] = policy;
    res.writeHead(200, headers);
    res.end(body);
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  return { origin, policy, close: () => new Promise((r) => server.close(() => r())) };
}
