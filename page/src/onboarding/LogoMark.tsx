export interface LogoMarkProps {
  /** Size and colour; the mark fills with the current text colour. */
  className?: string;
}

/*
 * Three sheets stacked with a diagonal offset, the two behind showing only the
 * edges that stick out, and the product's emblem cut out of the front sheet.
 * One path, so the mark takes a single colour wherever it is shown.
 */
const SHEETS =
  // The back sheet's visible edge.
  "M120 34V28a28 28 0 0 1 28-28h168a28 28 0 0 1 28 28v195a28 28 0 0 1-28 28h-16V34Z" +
  // The middle sheet's visible edge.
  "M60 84V78a28 28 0 0 1 28-28h168a28 28 0 0 1 28 28v195a28 28 0 0 1-28 28h-16V84Z" +
  // The front sheet.
  "M28 100h168a28 28 0 0 1 28 28v195a28 28 0 0 1-28 28H28a28 28 0 0 1-28-28V128a28 28 0 0 1 28-28Z" +
  // The emblem, cut out of the front sheet: a stem and a chevron.
  "M58 170h26v112H58Z" +
  "M96 214l40-44h32l-48 56 48 56h-32l-40-44Z";

export function LogoMark({ className = "" }: LogoMarkProps) {
  return (
    <svg className={className} viewBox="0 0 344 351" fill="currentColor" aria-hidden="true" focusable="false">
      <path fillRule="evenodd" d={SHEETS} />
    </svg>
  );
}
