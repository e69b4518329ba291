import { describe, expect, it } from "vitest";
import {
  smtpSessionLine,
  countEmails,
  formatCompactSize,
  formatFullDate,
  formatRelativeTime,
  formatSize,
  parseJsonArray,
  parseJsonObject,
} from "../src/format";

const sent = 1_700_000_000; // 2023-11-14 22:13:20 UTC, a Tuesday
const second = 1000;
const minute = 60 * second;
const hour = 60 * minute;
const day = 24 * hour;

describe("formatRelativeTime", () => {
  const cases = [
    { name: "just received", age: 0, want: "now" },
    { name: "59 seconds", age: 59 * second, want: "now" },
    { name: "one ms short of a minute", age: minute - 1, want: "now" },
    { name: "a clock running behind the sender", age: -5 * minute, want: "now" },
    { name: "60 seconds", age: minute, want: "1m" },
    { name: "59 minutes 59 seconds", age: hour - second, want: "59m" },
    { name: "one hour", age: hour, want: "1h" },
    { name: "23 hours 59 minutes", age: day - minute, want: "23h" },
    { name: "one day", age: day, want: "1d" },
    { name: "six days", age: 6 * day, want: "6d" },
    { name: "one ms short of seven days", age: 7 * day - 1, want: "6d" },
    { name: "seven days", age: 7 * day, want: "Nov 14" },
    { name: "a year", age: 365 * day, want: "Nov 14" },
  ];
  it.each(cases)("$name gives $want", ({ age, want }) => {
    expect(formatRelativeTime(sent, sent * 1000 + age)).toBe(want);
  });
});

describe("formatCompactSize", () => {
  const cases = [
    { bytes: 0, want: "0B" },
    { bytes: 1023, want: "1023B" },
    { bytes: 1024, want: "1K" },
    { bytes: 1535, want: "1K" },
    { bytes: 1536, want: "2K" },
    { bytes: 2048, want: "2K" },
    { bytes: 1_048_575, want: "1024K" },
    { bytes: 1_048_576, want: "1.0M" },
    { bytes: 1_572_864, want: "1.5M" },
  ];
  it.each(cases)("$bytes bytes give $want", ({ bytes, want }) => {
    expect(formatCompactSize(bytes)).toBe(want);
  });
});

describe("formatSize", () => {
  const cases = [
    { bytes: 0, want: "0 B" },
    { bytes: 1023, want: "1023 B" },
    { bytes: 1024, want: "1.0 KB" },
    { bytes: 1536, want: "1.5 KB" },
    { bytes: 1_048_575, want: "1024.0 KB" },
    { bytes: 1_048_576, want: "1.0 MB" },
    { bytes: 3_670_016, want: "3.5 MB" },
  ];
  it.each(cases)("$bytes bytes give $want", ({ bytes, want }) => {
    expect(formatSize(bytes)).toBe(want);
  });
});

describe("formatFullDate", () => {
  it("writes weekday, date and two-digit time in the local zone", () => {
    expect(formatFullDate(sent)).toBe("Tue, Nov 14, 2023, 10:13 PM");
  });
  it("uses the local zone, not UTC", () => {
    const zone = process.env.TZ;
    process.env.TZ = "Asia/Tokyo";
    try {
      expect(formatFullDate(sent)).toBe("Wed, Nov 15, 2023, 07:13 AM");
    } finally {
      process.env.TZ = zone;
    }
  });
});

describe("parseJsonArray", () => {
  const cases = [
    { name: "an address list", text: '["a@example.com","b@example.com"]', want: ["a@example.com", "b@example.com"] },
    { name: "an empty list", text: "[]", want: [] },
    { name: "broken JSON", text: '["a@example.com"', want: [] },
    { name: "empty text", text: "", want: [] },
    { name: "JSON that is not an array", text: '{"to":"a@example.com"}', want: [] },
    { name: "a bare string", text: '"a@example.com"', want: [] },
  ];
  it.each(cases)("$name", ({ text, want }) => {
    expect(parseJsonArray(text)).toEqual(want);
  });
});

describe("parseJsonObject", () => {
  const cases = [
    { name: "a header map", text: '{"Subject":["Hi"],"To":["a@x"]}', want: { Subject: ["Hi"], To: ["a@x"] } },
    { name: "broken JSON", text: '{"Subject":', want: {} },
    { name: "an array", text: '[["Subject","Hi"]]', want: {} },
    { name: "null", text: "null", want: {} },
  ];
  it.each(cases)("$name", ({ text, want }) => {
    expect(parseJsonObject(text)).toEqual(want);
  });

  it("keeps the headers in the order they were stored", () => {
    expect(Object.keys(parseJsonObject('{"Received":[],"From":[],"Date":[]}'))).toEqual([
      "Received",
      "From",
      "Date",
    ]);
  });
});

describe("countEmails", () => {
  it.each([
    { count: 0, want: "0 emails" },
    { count: 1, want: "1 email" },
    { count: 2, want: "2 emails" },
  ])("$count gives $want", ({ count, want }) => {
    expect(countEmails(count)).toBe(want);
  });
});

describe("smtpSessionLine", () => {
  const session = { client: "127.0.0.1", helo: "app.local", port: 1587, tls: "TLSv1.3 TLS_AES_256_GCM_SHA384", auth_mechanism: "PLAIN", auth_user: "deploy" };
  it.each([
    [session, "127.0.0.1 (HELO app.local) · port 1587 · TLSv1.3 TLS_AES_256_GCM_SHA384 · AUTH PLAIN as deploy"],
    [{ ...session, helo: null, tls: null, auth_mechanism: null, auth_user: null }, "127.0.0.1 · port 1587 · no TLS"],
    [{ ...session, auth_user: "" }, "127.0.0.1 (HELO app.local) · port 1587 · TLSv1.3 TLS_AES_256_GCM_SHA384 · AUTH PLAIN"],
    [{ client: null, helo: null, port: null, tls: null, auth_mechanism: null, auth_user: null }, "unknown client · no TLS"],
  ])("%o", (given, line) => {
    expect(smtpSessionLine(given)).toBe(line);
  });
});
