// Sums of a bar's rows that stay exact where the values are: bigints and
// exact decimals (numeric's texts) add up digit for digit, so a tooltip shows
// the total the database would give. A fractional double among them makes
// the sum a double, as it would be in any other program.
import type { ResultValue } from '../results/resultDocument';

const DECIMAL = /^([-+]?)(\d*)(?:\.(\d*))?$/;

export class ExactSum {
  // The sum as an integer of `scale` fraction digits, while it is exact.
  private units: bigint | null = 0n;
  private scale = 0;
  private double = 0;
  // Values added; a sum of none is no value at all.
  count = 0;

  add(value: ResultValue | undefined): void {
    if (value === null || value === undefined || typeof value === 'boolean') return;
    this.count += 1;
    const exact = exactUnits(value);
    this.double += typeof value === 'string' ? Number(value) : Number(value);
    if (exact === null || this.units === null) {
      this.units = null;
      return;
    }
    const scale = Math.max(this.scale, exact.scale);
    this.units = this.units * 10n ** BigInt(scale - this.scale) + exact.units * 10n ** BigInt(scale - exact.scale);
    this.scale = scale;
  }

  toNumber(): number {
    return this.units === null ? this.double : Number(this.text());
  }

  text(): string {
    if (this.units === null) return String(this.double);
    const negative = this.units < 0n;
    const digits = (negative ? -this.units : this.units).toString().padStart(this.scale + 1, '0');
    const whole = digits.slice(0, digits.length - this.scale);
    const fraction = this.scale > 0 ? `.${digits.slice(digits.length - this.scale)}` : '';
    return `${negative ? '-' : ''}${whole}${fraction}`;
  }
}

function exactUnits(value: number | bigint | string): { units: bigint; scale: number } | null {
  if (typeof value === 'bigint') return { units: value, scale: 0 };
  if (typeof value === 'number') return Number.isSafeInteger(value) ? { units: BigInt(value), scale: 0 } : null;
  const match = DECIMAL.exec(value.trim());
  if (!match) return null;
  const [, sign, whole = '', fraction = ''] = match as unknown as string[];
  if (whole === '' && fraction === '') return null;
  const units = BigInt(`${whole}${fraction}` || '0');
  return { units: sign === '-' ? -units : units, scale: fraction.length };
}
