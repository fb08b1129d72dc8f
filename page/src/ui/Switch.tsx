import type { MouseEvent } from "react";

export interface SwitchProps {
  checked: boolean;
  /** Called on every press; the switch keeps no state, the caller passes the new `checked`. */
  onChange?: (event: MouseEvent<HTMLButtonElement>) => void;
  disabled?: boolean;
  "aria-label"?: string;
}

export function Switch({ checked, onChange, disabled = false, "aria-label": label }: SwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      onClick={onChange}
      className={`relative inline-flex h-5 w-[34px] shrink-0 rounded-full transition-colors duration-200 ease-out disabled:cursor-not-allowed disabled:opacity-50 ${
        checked ? "bg-accent" : "bg-line-strong"
      }`}
    >
      <span
        aria-hidden="true"
        className={`absolute top-0.5 left-0 size-4 rounded-full bg-raised shadow-sm transition-transform duration-200 ease-out ${
          checked ? "translate-x-4" : "translate-x-0.5"
        }`}
      />
    </button>
  );
}
