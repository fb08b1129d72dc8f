import { useEffect, useRef, useState } from "react";
import { stGetIgnores, stOpenGui, stSetIgnores } from "../bridge/host";
import type { SetupRecord } from "../bridge/storage";
import { pickFolder } from "../host/shell";
import { Button } from "../ui/Button";
import { ConfirmDialog } from "../ui/ConfirmDialog";
import { texts } from "../ui/texts";
import { ignorePatterns, ignoreText, logFailure, relocateFolder, shownFailure } from "./flows";
import { SettingsRow, settingsCardClass, settingsFieldBase } from "./SettingsLayout";

export interface AdvancedOptionsProps {
  config: SetupRecord;
  onConfigChange: (record: SetupRecord) => void;
  onError: (text: string) => void;
}

/**
 * The folder's location, its ignore patterns and the engine's own panel. Built
 * when the disclosure opens and dropped when it closes, so every opening reads
 * the patterns afresh and forgets unsaved edits.
 */
export function AdvancedOptions({ config, onConfigChange, onError }: AdvancedOptionsProps) {
  const [newPath, setNewPath] = useState("");
  const [movingFolder, setMovingFolder] = useState(false);
  const [ignoreTextValue, setIgnoreText] = useState("");
  // The folder whose patterns the text holds: the text counts as loaded only for the folder shown.
  const [loadedFor, setLoadedFor] = useState<string | null>(null);
  const [savingIgnores, setSavingIgnores] = useState(false);
  const ignoresLoaded = loadedFor === config.folderId;
  const mounted = useRef(true);
  const moving = useRef(false);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // Read at each opening and again for another folder; an answer for a folder no longer shown is dropped.
  useEffect(() => {
    let live = true;
    const folderId = config.folderId;
    const loaded = (text: string) => {
      if (!live) return;
      setIgnoreText(text);
      setLoadedFor(folderId);
    };
    stGetIgnores(folderId).then(
      (patterns) => loaded(ignoreText(patterns)),
      () => loaded(""),
    );
    return () => {
      live = false;
    };
  }, [config.folderId]);

  const chooseFolderLocation = () => {
    pickFolder(config.path).then((chosen) => {
      if (chosen !== null && chosen !== config.path && mounted.current) setNewPath(chosen);
    }, logFailure);
  };

  const changeFolderLocation = async () => {
    if (moving.current || newPath === "") return;
    moving.current = true;
    setMovingFolder(true);
    try {
      const next = await relocateFolder(config, newPath);
      onConfigChange(next);
      if (mounted.current) setNewPath("");
    } catch (failure) {
      onError(shownFailure(failure));
    } finally {
      moving.current = false;
      if (mounted.current) setMovingFolder(false);
    }
  };

  const saveIgnorePatterns = async () => {
    setSavingIgnores(true);
    try {
      await stSetIgnores(config.folderId, ignorePatterns(ignoreTextValue));
    } catch (failure) {
      onError(shownFailure(failure));
    } finally {
      if (mounted.current) setSavingIgnores(false);
    }
  };

  return (
    <div className={settingsCardClass} data-advanced-options="">
      <SettingsRow label={texts.status.changePath} value={config.path}>
        <Button variant="secondary" size="sm" onClick={chooseFolderLocation}>
          {texts.settings.deviceNameEdit}
        </Button>
      </SettingsRow>
      <div className="px-4 py-3">
        <label htmlFor="ignores" className="block text-[13px] text-ink">
          {texts.status.ignoreRules}
        </label>
        <p className="mb-2 text-[12px] text-muted">{texts.status.ignoreRulesHelp}</p>
        <textarea
          id="ignores"
          rows={4}
          spellCheck={false}
          className={`${settingsFieldBase} resize-none font-mono text-[12px]`}
          value={ignoreTextValue}
          disabled={!ignoresLoaded}
          onChange={(event) => setIgnoreText(event.target.value)}
        />
        <div className="mt-2 flex justify-end">
          <Button
            variant="primary"
            size="sm"
            loading={savingIgnores}
            disabled={!ignoresLoaded}
            onClick={() => void saveIgnorePatterns()}
          >
            {texts.common.save}
          </Button>
        </div>
      </div>
      <div className="flex justify-center px-4 py-2.5">
        <button
          type="button"
          className="text-[11px] text-faint transition-colors hover:text-muted"
          onClick={() => void stOpenGui().catch(() => undefined)}
        >
          {texts.settings.openSyncthing}
        </button>
      </div>
      <ConfirmDialog
        open={newPath !== ""}
        onClose={() => setNewPath("")}
        onConfirm={() => void changeFolderLocation()}
        title={texts.status.changePath}
        description={texts.status.changePathWarning}
        confirmLabel={texts.common.save}
        cancelLabel={texts.common.cancel}
        loading={movingFolder}
      />
    </div>
  );
}
