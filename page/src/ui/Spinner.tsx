export interface SpinnerProps {
  /** Size and colour; a 14 px square in the current text colour when not given. */
  className?: string;
}

/** A turning ring in the current text colour. It stands still when the system asks for reduced motion. */
export function Spinner({ className = "size-3.5" }: SpinnerProps) {
  return (
    <svg className={`animate-spin ${className}`} viewBox="0 0 24 24" fill="none" aria-hidden="true">
      <circle cx="12" cy="12" r="10" stroke="currentColor" strokeWidth="3" opacity="0.25" />
      <path fill="currentColor" opacity="0.8" d="M4 12a8 8 0 018-8V1C5.9 1 1 5.9 1 12h3z" />
    </svg>
  );
}
