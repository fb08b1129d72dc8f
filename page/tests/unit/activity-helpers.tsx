import { render } from "@testing-library/react";
import { vi } from "vitest";
import { ActivityView, type ActivityViewProps } from "../../src/activity/ActivityView";

/** Activity as the main screen draws it, every callback a spy unless given. */
export function renderActivityView(props: Partial<ActivityViewProps> = {}) {
  const all: ActivityViewProps = {
    visible: true,
    clientMailEnabled: true,
    onSessionExpired: vi.fn(),
    onError: vi.fn(),
    onNotify: vi.fn(),
    waiting: [],
    sendingWorkspace: null,
    onSendNow: vi.fn(),
    onPause: vi.fn(),
    onExclude: vi.fn(),
    onDelete: vi.fn(),
    ...props,
  };
  return { props: all, ...render(<ActivityView {...all} />) };
}
