import { Component, Fragment, type ErrorInfo, type ReactNode } from "react";
import { failureText, uiLog } from "../bridge/host";
import { Button } from "./Button";
import { texts } from "./texts";

export interface ScreenBoundaryProps {
  /** Names the screen in the log line, so a report says where it broke. */
  screen: string;
  /**
   * Where "Torna-ho a provar" leads. Without it the boundary draws its screen
   * again from scratch; with it the caller may lead somewhere safer as well.
   */
  onBack?: () => void;
  children: ReactNode;
}

interface State {
  failed: boolean;
  /** Bumped on every way back, so the screen below starts with fresh state. */
  generation: number;
}

/**
 * Holds one screen. A render error inside it is written to the host's log and
 * the screen is replaced by a short message with a way back, instead of React
 * unmounting the whole page and leaving the window blank.
 */
export class ScreenBoundary extends Component<ScreenBoundaryProps, State> {
  state: State = { failed: false, generation: 0 };

  static getDerivedStateFromError(): Partial<State> {
    return { failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    const where = info.componentStack?.trim().split("\n")[0]?.trim();
    void uiLog("error", `${this.props.screen} failed to render: ${describe(error)}${where ? ` (${where})` : ""}`);
  }

  private back = () => {
    this.setState((prev) => ({ failed: false, generation: prev.generation + 1 }));
    this.props.onBack?.();
  };

  render() {
    if (!this.state.failed) {
      return <Fragment key={this.state.generation}>{this.props.children}</Fragment>;
    }
    return (
      <div role="alert" className="flex h-full min-h-0 flex-col items-center justify-center gap-4 bg-surface px-8 text-center">
        <p className="max-w-[42ch] text-[13px] leading-relaxed text-body">{texts.common.error}</p>
        <Button variant="secondary" onClick={this.back}>
          {texts.common.retry}
        </Button>
      </div>
    );
  }
}

function describe(error: unknown): string {
  if (error instanceof Error) return `${error.name}: ${error.message}`;
  return failureText(error);
}
