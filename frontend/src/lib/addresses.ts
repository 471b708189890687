// Address fields typed as free text: comma, semicolon and line feed separate the addresses.

const SEPARATOR = /[,;\n]/;

function lastSeparator(text: string): number {
  return Math.max(text.lastIndexOf(","), text.lastIndexOf(";"), text.lastIndexOf("\n"));
}

export function lastAddressToken(text: string): string {
  return text.slice(lastSeparator(text) + 1).trim();
}

export function completeAddressToken(text: string, address: string): string {
  const head = text.slice(0, lastSeparator(text) + 1).trimEnd();
  return `${head}${head ? " " : ""}${address}, `;
}

export function addressSet(text: string): Set<string> {
  const out = new Set<string>();
  for (const part of text.split(SEPARATOR)) {
    const token = part.trim().toLowerCase();
    if (token) out.add(token);
  }
  return out;
}
