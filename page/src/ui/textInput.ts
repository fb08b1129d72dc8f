/** Single-line text inputs of the onboarding screens: the accent border replaces the focus ring. */
export const textInputClass =
  "h-9 w-full rounded-md border border-line-strong bg-raised px-3 text-[13px] text-ink placeholder:text-faint focus:border-accent focus:outline-none disabled:opacity-60";
