// Named moments of the waits a person sees (an answer arrived, a frame loaded), kept as the
// latest performance mark of each name so that a profile or a benchmark can place them.
export function markMoment(name: string) {
  if (typeof performance === "undefined" || typeof performance.mark !== "function") return;
  performance.clearMarks(name);
  performance.mark(name);
}
