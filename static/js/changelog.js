// The release history shown on the about view: newest first. The change lines of each release
// live in the dictionaries under "about.changes" + its key.
export const RELEASES = [
  { version: '1.0', date: '2026-12-19', key: 'r1_0' },
  { version: '0.9', date: '2026-11-28', key: 'r0_9' },
];
