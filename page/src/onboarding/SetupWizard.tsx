import { CheckCircleIcon, FolderOpenIcon } from "@heroicons/react/24/outline";
import { useEffect, useRef, useState } from "react";
import { claimDevice, getServerIdentity, type ServerIdentity } from "../api/client";
import { SessionExpiredError } from "../api/session";
import {
  setUiBusy,
  stAddServerDevice,
  stEnsureRunning,
  stMyId,
  stSetDeviceName,
  stUpsertFolder,
} from "../bridge/host";
import { isRecord } from "../bridge/records";
import { saveSetup, type SetupRecord } from "../bridge/storage";
import { autostartEnable, documentsDir, hostname, pathJoin, pickFolder } from "../host/shell";
import { Button } from "../ui/Button";
import { Spinner } from "../ui/Spinner";
import { texts } from "../ui/texts";
import { Field } from "./Field";
import { OnboardingFrame } from "./OnboardingFrame";

export type SetupStep = "welcome" | "pick" | "running" | "done";

/** The computer's name when the system gives none. */
export const FALLBACK_DEVICE_NAME = "El meu ordinador";
/** The name of the synced folder proposed inside Documents. */
export const DEFAULT_FOLDER_NAME = "EMPRESES";

export interface SetupWizardProps {
  /** The user leaves the last step; the record is already stored. */
  onComplete: (record: SetupRecord) => void;
  /** The run found the session over; the wizard shows nothing itself. */
  onSessionExpired: () => void;
  /** "Not you?" on the first step. */
  onSwitchAccount: () => void;
}

type Outcome = { kind: "done"; record: SetupRecord } | { kind: "expired" } | { kind: "failed"; text: string };

/** The parts of the server identity the run needs; an answer without them cannot be used. */
function readIdentity(answer: ServerIdentity): ServerIdentity {
  const value: unknown = answer;
  if (
    !isRecord(value) ||
    typeof value.deviceId !== "string" ||
    typeof value.folderId !== "string" ||
    typeof value.folderLabel !== "string"
  ) {
    throw new TypeError("the server identity lacks its device or folder");
  }
  return value as unknown as ServerIdentity;
}

/**
 * The setup run, strictly in order; the first failure ends it and nothing done
 * before is undone, since every step can be repeated. The record is stored
 * before start at login is switched on, so a computer that starts at login is
 * always one that is set up.
 */
async function runSetup(path: string, typedName: string): Promise<SetupRecord> {
  await stEnsureRunning();
  const myId = await stMyId();
  const deviceName = typedName.trim();
  await stSetDeviceName(deviceName);
  const identity = readIdentity(await getServerIdentity());
  await stAddServerDevice(identity.deviceId, identity.addresses ?? []);
  await claimDevice(myId, deviceName);
  await stUpsertFolder(identity.folderId, identity.folderLabel, path, identity.deviceId);
  const record: SetupRecord = {
    folderId: identity.folderId,
    folderLabel: identity.folderLabel,
    serverDeviceId: identity.deviceId,
    path,
    deviceName,
  };
  saveSetup(record);
  try {
    await autostartEnable();
  } catch {
    // Syncing works without it; the settings view offers the switch again.
  }
  return record;
}

/** Host failures are plain texts and are shown as they came; anything else gets the general text. */
function outcomeOf(failure: unknown): Outcome {
  if (failure instanceof SessionExpiredError) return { kind: "expired" };
  return { kind: "failed", text: typeof failure === "string" ? failure : texts.common.error };
}

export function SetupWizard({ onComplete, onSessionExpired, onSwitchAccount }: SetupWizardProps) {
  const [step, setStep] = useState<SetupStep>("welcome");
  const [path, setPath] = useState("");
  const [deviceName, setDeviceName] = useState("");
  const [error, setError] = useState("");
  const [record, setRecord] = useState<SetupRecord | null>(null);
  // Two clicks on "Next" can land before the step has left "pick" on screen; only one run may start.
  const running = useRef(false);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    let live = true;
    documentsDir()
      .then((documents) => pathJoin(documents, DEFAULT_FOLDER_NAME))
      .then(
        (proposed) => live && setPath(proposed),
        () => live && setPath(""),
      );
    hostname().then(
      (name) => live && setDeviceName(name ? name : FALLBACK_DEVICE_NAME),
      () => live && setDeviceName(FALLBACK_DEVICE_NAME),
    );
    return () => {
      live = false;
      mounted.current = false;
    };
  }, []);

  const chooseFolder = () => {
    pickFolder(path === "" ? null : path).then(
      (chosen) => {
        if (chosen !== null && mounted.current) setPath(chosen);
      },
      () => undefined, // A picker that cannot open leaves the folder as it was.
    );
  };

  const start = async () => {
    if (running.current) return;
    running.current = true;
    setStep("running");
    setError("");
    void setUiBusy(true);
    let outcome: Outcome;
    try {
      outcome = { kind: "done", record: await runSetup(path, deviceName) };
    } catch (failure) {
      outcome = outcomeOf(failure);
    }
    void setUiBusy(false);
    running.current = false;
    if (!mounted.current) return;
    if (outcome.kind === "done") {
      setRecord(outcome.record);
      setStep("done");
    } else if (outcome.kind === "expired") {
      onSessionExpired();
    } else {
      setError(outcome.text);
      setStep("pick");
    }
  };

  const canStart = path !== "" && deviceName.trim() !== "";

  return (
    <OnboardingFrame>
      <div data-setup-step={step}>{body()}</div>
    </OnboardingFrame>
  );

  function body() {
    switch (step) {
      case "welcome":
        return (
          <div className="text-center">
            <h1 className="mb-2 text-[20px] font-semibold text-ink">{texts.setup.welcomeTitle}</h1>
            <p className="mb-6 text-[13px] leading-relaxed text-body">{texts.setup.welcomeBody}</p>
            <Button variant="primary" size="lg" className="w-full" onClick={() => setStep("pick")}>
              {texts.setup.welcomeStart}
            </Button>
            <button
              type="button"
              className="mt-4 text-[12px] font-medium text-accent hover:underline"
              onClick={() => onSwitchAccount()}
            >
              {texts.setup.switchAccount}
            </button>
          </div>
        );
      case "pick":
        return (
          <div className="text-left">
            <h1 className="mb-1 text-[20px] font-semibold text-ink">{texts.setup.pickFolderTitle}</h1>
            <p className="mb-5 text-[13px] leading-relaxed text-body">{texts.setup.pickFolderBody}</p>
            <button
              type="button"
              className="mb-4 flex w-full items-center gap-3 rounded-md border border-line-strong bg-raised px-3 py-2.5 text-left transition-colors hover:border-accent"
              onClick={chooseFolder}
              title={path !== "" ? path : undefined}
              data-folder-button=""
            >
              <FolderOpenIcon className="size-5 shrink-0 text-accent" aria-hidden="true" />
              <span className="min-w-0 truncate text-[13px] text-ink">{path !== "" ? path : texts.setup.pickFolderButton}</span>
            </button>
            <Field
              caption={texts.setup.deviceNameLabel}
              className="mb-5"
              type="text"
              name="deviceName"
              value={deviceName}
              onChange={(event) => setDeviceName(event.target.value)}
            />
            {error !== "" ? (
              <p role="alert" className="mb-3 text-[13px] text-tone-danger-fg">
                {error}
              </p>
            ) : null}
            <div className="flex items-center justify-between">
              <Button variant="ghost" size="md" onClick={() => setStep("welcome")}>
                {texts.common.back}
              </Button>
              <Button variant="primary" size="md" disabled={!canStart} onClick={() => void start()}>
                {texts.common.next}
              </Button>
            </div>
          </div>
        );
      case "running":
        return (
          <div className="py-6 text-center">
            <Spinner className="mx-auto mb-4 size-7 text-accent" />
            <h1 className="mb-1 text-[20px] font-semibold text-ink">{texts.setup.settingUpTitle}</h1>
            <p className="text-[13px] leading-relaxed text-body">{texts.setup.settingUpBody}</p>
          </div>
        );
      case "done":
        return (
          <div className="py-4 text-center">
            <CheckCircleIcon className="mx-auto mb-3 size-12 text-tone-brand-fg" aria-hidden="true" />
            <h1 className="mb-1 text-[20px] font-semibold text-ink">{texts.setup.doneTitle}</h1>
            <p className="mb-6 text-[13px] leading-relaxed text-body">{texts.setup.doneBody}</p>
            <Button variant="primary" size="lg" className="w-full" onClick={() => record && onComplete(record)}>
              {texts.setup.doneButton}
            </Button>
          </div>
        );
    }
  }
}
