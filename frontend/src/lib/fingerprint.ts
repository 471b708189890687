// Key fingerprints as people compare them: blanks removed, upper case, groups of four.

/// "abcd1234ef" gives "ABCD 1234 EF".
export function groupFingerprint(text: string): string {
  const clean = text.replace(/\s+/g, "").toUpperCase();
  return (clean.match(/.{1,4}/gsu) ?? []).join(" ");
}
