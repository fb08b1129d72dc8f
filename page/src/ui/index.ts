export { Button, type ButtonProps, type ButtonSize, type ButtonVariant } from "./Button";
export { ConfirmDialog, type ConfirmDialogProps } from "./ConfirmDialog";
export { EmptyState, type EmptyStateProps } from "./EmptyState";
export { Modal, type ModalProps } from "./Modal";
export { Spinner, type SpinnerProps } from "./Spinner";
export { Switch, type SwitchProps } from "./Switch";
export { textInputClass } from "./textInput";
export { fillText, notSentText, pluralText, texts } from "./texts";
export { ScreenBoundary, type ScreenBoundaryProps } from "./ScreenBoundary";
