// Inline icons drawn in the text colour, so a control's colour rules tint them.
import type { CSSProperties } from 'react';

export interface IconProps {
  size?: number;
  className?: string;
  style?: CSSProperties;
}

// A four-pointed star: tips `r` from the centre, inner corners on the
// diagonals at 30 % of that, each tip rounded by a short curve.
function starPath(cx: number, cy: number, r: number): string {
  const inner = (r * 0.3) / Math.SQRT2;
  const round = 0.12; // how far back from a tip the rounding starts, as a share of the edge
  const tips: [number, number][] = [
    [cx, cy - r],
    [cx + r, cy],
    [cx, cy + r],
    [cx - r, cy],
  ];
  const corners: [number, number][] = [
    [cx + inner, cy - inner],
    [cx + inner, cy + inner],
    [cx - inner, cy + inner],
    [cx - inner, cy - inner],
  ];
  const fmt = (n: number) => Number(n.toFixed(2)).toString();
  const towards = (from: [number, number], to: [number, number], share: number) =>
    `${fmt(from[0] + (to[0] - from[0]) * share)} ${fmt(from[1] + (to[1] - from[1]) * share)}`;
  let d = '';
  tips.forEach((tip, i) => {
    const before = corners[(i + 3) % 4]!;
    const after = corners[i]!;
    d += `${i === 0 ? 'M' : 'L'}${towards(tip, before, round)}Q${fmt(tip[0])} ${fmt(tip[1])} ${towards(tip, after, round)}L${fmt(after[0])} ${fmt(after[1])}`;
  });
  return `${d}Z`;
}

const LOGO_PATH = [starPath(33.5, 27.5, 16.5), starPath(13, 13, 12), starPath(9, 40, 9)].join('');

function svgProps({ size, className, style }: IconProps, fallbackSize: number, viewBox: string) {
  const side = size ?? fallbackSize;
  return {
    width: side,
    height: side,
    viewBox,
    className,
    style,
    'aria-hidden': true,
    focusable: false,
    xmlns: 'http://www.w3.org/2000/svg',
  } as const;
}

export function LogoMark(props: IconProps) {
  return (
    <svg {...svgProps(props, 24, '0 0 50 50')} fill="currentColor">
      <path d={LOGO_PATH} />
    </svg>
  );
}

export function ExternalLinkIcon(props: IconProps) {
  return (
    <svg
      {...svgProps(props, 16, '0 0 30 30')}
      fill="none"
      stroke="currentColor"
      strokeWidth={2}
      strokeLinecap="round"
      strokeLinejoin="round"
    >
      <path d="M14 7H7a3 3 0 0 0-3 3v13a3 3 0 0 0 3 3h13a3 3 0 0 0 3-3v-7" />
      <path d="M13 17 26 4M20 4h6v6" />
    </svg>
  );
}

// The small icons share a 15 × 15 grid and a thin stroke.
function SmallIcon({ d, ...props }: IconProps & { d: string }) {
  return (
    <svg
      {...svgProps(props, 15, '0 0 15 15')}
      fill="none"
      stroke="currentColor"
      strokeWidth={1.2}
      strokeLinecap="round"
      strokeLinejoin="round"
    >
      <path d={d} />
    </svg>
  );
}

export function CheckIcon(props: IconProps) {
  return <SmallIcon {...props} d="M3.5 7.8 6.2 10.5 11.5 4.5" />;
}

export function PlusIcon(props: IconProps) {
  return <SmallIcon {...props} d="M7.5 3v9M3 7.5h9" />;
}

export function CaretSortIcon(props: IconProps) {
  return <SmallIcon {...props} d="M5 5.5 7.5 3 10 5.5M5 9.5 7.5 12 10 9.5" />;
}

export function ChevronUpIcon(props: IconProps) {
  return <SmallIcon {...props} d="M4 9.25 7.5 5.75 11 9.25" />;
}

export function ChevronDownIcon(props: IconProps) {
  return <SmallIcon {...props} d="M4 5.75 7.5 9.25 11 5.75" />;
}
