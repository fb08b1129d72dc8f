import type { ButtonHTMLAttributes, ReactNode } from "react";
import { Spinner } from "./Spinner";

export type ButtonVariant = "primary" | "secondary" | "danger" | "ghost";
export type ButtonSize = "sm" | "md" | "lg";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  /** Shows the spinner in place of the icon and makes the button unpressable. */
  loading?: boolean;
  icon?: ReactNode;
}

const BASE =
  "inline-flex shrink-0 items-center justify-center whitespace-nowrap rounded-md font-medium transition-colors disabled:cursor-not-allowed disabled:opacity-55";

// Hover colours apply to disabled buttons too, so a disabled button looks like its variant, only fainter.
const VARIANTS: Record<ButtonVariant, string> = {
  primary: "bg-accent text-on-accent hover:bg-accent-hover",
  secondary: "border border-line-strong bg-raised text-ink hover:bg-hover",
  danger: "border border-tone-danger-fg/25 bg-tone-danger-bg text-tone-danger-fg hover:border-tone-danger-fg/50",
  ghost: "bg-transparent text-body hover:bg-hover hover:text-ink",
};

const SIZES: Record<ButtonSize, string> = {
  sm: "h-7 gap-1.5 px-2.5 text-[12px]",
  md: "h-8 gap-2 px-3.5 text-[13px]",
  lg: "h-9 gap-2 px-4 text-[13px]",
};

export function Button({
  variant = "primary",
  size = "md",
  loading = false,
  icon,
  disabled = false,
  className = "",
  children,
  ...rest
}: ButtonProps) {
  const lead = loading ? <Spinner /> : icon;
  return (
    <button
      {...rest}
      disabled={disabled || loading}
      aria-busy={loading ? "true" : undefined}
      className={`${BASE} ${VARIANTS[variant] ?? VARIANTS.primary} ${SIZES[size] ?? SIZES.md} ${className}`}
    >
      {lead ? <span className="flex shrink-0">{lead}</span> : null}
      {children}
    </button>
  );
}
