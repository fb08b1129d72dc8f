import type { InputHTMLAttributes } from "react";
import { textInputClass } from "../ui/textInput";

export interface FieldProps extends InputHTMLAttributes<HTMLInputElement> {
  /** The caption above the input; caption and input form one label. */
  caption: string;
  /** Classes of the label (spacing around the field). */
  className?: string;
}

/** A captioned single-line input of the onboarding screens. */
export function Field({ caption, className = "", ...input }: FieldProps) {
  return (
    <label className={`flex flex-col gap-1 text-left ${className}`}>
      <span className="text-[12px] font-medium text-body">{caption}</span>
      <input {...input} className={textInputClass} />
    </label>
  );
}
