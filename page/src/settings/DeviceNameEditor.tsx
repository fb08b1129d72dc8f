import { useEffect, useRef, useState } from "react";
import { SessionExpiredError } from "../api/session";
import type { SetupRecord } from "../bridge/storage";
import { Button } from "../ui/Button";
import { texts } from "../ui/texts";
import { renameComputer, shownFailure } from "./flows";
import { SettingsRow, settingsFieldClass } from "./SettingsLayout";

export interface DeviceNameEditorProps {
  config: SetupRecord;
  onConfigChange: (record: SetupRecord) => void;
  onSessionExpired: () => void;
}

/** This computer's name: a row with "Canvia", which opens a small editor in its place. */
export function DeviceNameEditor({ config, onConfigChange, onSessionExpired }: DeviceNameEditorProps) {
  const [editing, setEditing] = useState(false);
  const [nameInput, setNameInput] = useState("");
  const [saving, setSaving] = useState(false);
  const [errorText, setErrorText] = useState("");
  const field = useRef<HTMLInputElement>(null);
  const mounted = useRef(true);
  // Enter can land twice before the field is disabled on screen; one rename at a time.
  const running = useRef(false);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    if (editing) field.current?.focus();
  }, [editing]);

  const current = typeof config.deviceName === "string" ? config.deviceName : "";

  const open = () => {
    setNameInput(current);
    setErrorText("");
    setEditing(true);
  };

  const save = async () => {
    if (running.current) return;
    const name = nameInput.trim();
    if (name === "" || name === current) {
      setEditing(false);
      return;
    }
    running.current = true;
    setSaving(true);
    setErrorText("");
    try {
      const next = await renameComputer(config, name);
      // The record is stored: the root adopts it even when this editor is gone meanwhile.
      onConfigChange(next);
      if (mounted.current) setEditing(false);
    } catch (failure) {
      if (!mounted.current) return;
      if (failure instanceof SessionExpiredError) onSessionExpired();
      else setErrorText(shownFailure(failure));
    } finally {
      running.current = false;
      if (mounted.current) setSaving(false);
    }
  };

  if (!editing) {
    return (
      <SettingsRow label={texts.settings.deviceName} value={current}>
        <Button variant="secondary" size="sm" onClick={open}>
          {texts.settings.deviceNameEdit}
        </Button>
      </SettingsRow>
    );
  }

  return (
    <div className="px-4 py-3" data-device-name-editor="">
      <label htmlFor="device-name" className="block text-[13px] text-ink">
        {texts.settings.deviceName}
      </label>
      <p className="mb-2 text-[12px] text-muted">{texts.settings.deviceNameHelp}</p>
      <input
        ref={field}
        id="device-name"
        type="text"
        className={settingsFieldClass}
        value={nameInput}
        disabled={saving}
        onChange={(event) => setNameInput(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter") {
            event.preventDefault();
            void save();
          } else if (event.key === "Escape") {
            event.preventDefault();
            setEditing(false);
          }
        }}
      />
      {errorText !== "" ? (
        <p role="alert" className="mt-1.5 text-[12px] text-tone-danger-fg">
          {errorText}
        </p>
      ) : null}
      <div className="mt-2.5 flex justify-end gap-2">
        <Button variant="secondary" size="sm" disabled={saving} onClick={() => setEditing(false)}>
          {texts.common.cancel}
        </Button>
        <Button variant="primary" size="sm" loading={saving} disabled={nameInput.trim() === ""} onClick={() => void save()}>
          {texts.common.save}
        </Button>
      </div>
    </div>
  );
}
