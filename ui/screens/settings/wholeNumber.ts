// Whole numbers typed into the settings' boxes: digits only, so that "1.5",
// "1e3" or "-1" are refused rather than read as some other number.

// The number a text of digits (spaces around it allowed) stands for, when it
// lies within [min, max]; otherwise null.
export function wholeNumberIn(text: string, min: number, max: number): number | null {
  const digits = text.trim();
  if (!/^\d+$/.test(digits)) return null;
  const value = Number(digits);
  return value >= min && value <= max ? value : null;
}

// "1000000" as "1,000,000", for messages.
export function groupedDigits(value: number): string {
  return value.toLocaleString('en-US');
}
