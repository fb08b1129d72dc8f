import { ChevronRightIcon } from "@heroicons/react/20/solid";
import { useEffect, useRef, useState } from "react";
import { ViewHeader } from "../activity/ViewHeader";
import { signOut } from "../api/session";
import { openSyncFolder, syncTogglePause } from "../bridge/host";
import type { Overview } from "../bridge/records";
import type { SetupRecord } from "../bridge/storage";
import { appVersion, autostartDisable, autostartEnable, autostartIsEnabled, exitApp } from "../host/shell";
import { Button } from "../ui/Button";
import { ConfirmDialog } from "../ui/ConfirmDialog";
import { Switch } from "../ui/Switch";
import { texts } from "../ui/texts";
import { AdvancedOptions } from "./AdvancedOptions";
import { DeviceNameEditor } from "./DeviceNameEditor";
import { forgetComputer, logFailure, shownFailure, updateNow } from "./flows";
import { SettingsRow, SettingsSection } from "./SettingsLayout";

export interface SettingsViewProps {
  config: SetupRecord;
  overview: Overview | null;
  onConfigChange: (record: SetupRecord) => void;
  onLoggedOut: () => void;
  onSessionExpired: () => void;
  onReconfigure: () => void;
  onError: (text: string) => void;
}

export type Confirming = "logout" | "reconfigure" | "quit";

/** The settings of this computer, its account and the application, on one scrolling page. */
export function SettingsView({
  config,
  overview,
  onConfigChange,
  onLoggedOut,
  onSessionExpired,
  onReconfigure,
  onError,
}: SettingsViewProps) {
  const [startAtLogin, setStartAtLogin] = useState<boolean | null>(null);
  const [version, setVersion] = useState("");
  const [updateNote, setUpdateNote] = useState("");
  const [checkingUpdates, setCheckingUpdates] = useState(false);
  const [togglingSync, setTogglingSync] = useState(false);
  const [confirming, setConfirming] = useState<Confirming | null>(null);
  const [reconfiguring, setReconfiguring] = useState(false);
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    autostartIsEnabled().then(
      (on) => mounted.current && setStartAtLogin(on),
      () => mounted.current && setStartAtLogin(null),
    );
    appVersion().then(
      (text) => mounted.current && setVersion(text),
      () => undefined, // No version shown.
    );
    return () => {
      mounted.current = false;
    };
  }, []);

  const paused = overview?.state === "paused";
  const location = overview?.folderPath ? overview.folderPath : config.path;

  const toggleStartAtLogin = () => {
    if (startAtLogin === null) return;
    const wanted = !startAtLogin;
    (wanted ? autostartEnable() : autostartDisable()).then(() => {
      if (mounted.current) setStartAtLogin(wanted);
    }, logFailure);
  };

  const toggleSync = async () => {
    setTogglingSync(true);
    try {
      await syncTogglePause();
    } catch (failure) {
      onError(shownFailure(failure));
    } finally {
      if (mounted.current) setTogglingSync(false);
    }
  };

  const checkForUpdates = async () => {
    setCheckingUpdates(true);
    setUpdateNote("");
    try {
      await updateNow();
      if (mounted.current) setUpdateNote(texts.settings.upToDate);
    } catch {
      // The host's own text is for the log, not for this note.
      if (mounted.current) setUpdateNote(texts.common.error);
    } finally {
      if (mounted.current) setCheckingUpdates(false);
    }
  };

  const logout = async () => {
    try {
      await signOut();
    } catch (failure) {
      logFailure(failure);
      return;
    }
    onLoggedOut();
  };

  const reconfigureComputer = async () => {
    setReconfiguring(true);
    try {
      await forgetComputer(config);
      onReconfigure();
    } finally {
      if (mounted.current) setReconfiguring(false);
    }
  };

  const quit = () => {
    exitApp(0).catch(logFailure);
  };

  const closeConfirm = () => setConfirming(null);

  return (
    <section className="flex h-full min-h-0 flex-col">
      <ViewHeader title={texts.settings.title} />
      <div className="min-h-0 flex-1 overflow-y-auto" data-settings-body="">
        <div className="mx-auto flex max-w-[620px] flex-col gap-6 p-6">
          <SettingsSection title={texts.settings.folder}>
            <SettingsRow label={texts.settings.location} value={location}>
              <Button variant="secondary" size="sm" onClick={() => void openSyncFolder(null).catch((f: unknown) => onError(shownFailure(f)))}>
                {texts.nav.openFolder}
              </Button>
            </SettingsRow>
            <SettingsRow label={texts.settings.sync} value={paused ? texts.sync.pausedHint : null}>
              <Switch
                checked={!paused}
                disabled={togglingSync || !overview || overview.state === "notSetUp"}
                aria-label={paused ? texts.sync.resume : texts.sync.pause}
                onChange={() => void toggleSync()}
              />
            </SettingsRow>
          </SettingsSection>

          <SettingsSection title={texts.settings.device}>
            <DeviceNameEditor config={config} onConfigChange={onConfigChange} onSessionExpired={onSessionExpired} />
            <SettingsRow label={texts.settings.launchOnLogin}>
              <Switch
                checked={startAtLogin === true}
                disabled={startAtLogin === null}
                aria-label={texts.settings.launchOnLogin}
                onChange={toggleStartAtLogin}
              />
            </SettingsRow>
          </SettingsSection>

          <SettingsSection title={texts.settings.app}>
            <SettingsRow label={texts.settings.version} value={version} note={updateNote}>
              <Button variant="secondary" size="sm" loading={checkingUpdates} onClick={() => void checkForUpdates()}>
                {texts.settings.checkUpdates}
              </Button>
            </SettingsRow>
          </SettingsSection>

          <SettingsSection title={texts.settings.account}>
            <SettingsRow label={texts.settings.logout}>
              <Button variant="secondary" size="sm" onClick={() => setConfirming("logout")}>
                {texts.settings.logout}
              </Button>
            </SettingsRow>
            <SettingsRow label={texts.settings.reconfigure}>
              <Button variant="secondary" size="sm" onClick={() => setConfirming("reconfigure")}>
                {texts.settings.reconfigureButton}
              </Button>
            </SettingsRow>
          </SettingsSection>

          <div>
            <button
              type="button"
              aria-expanded={advancedOpen}
              className="flex items-center gap-1 px-1 text-[12px] font-medium text-muted transition-colors hover:text-ink"
              onClick={() => setAdvancedOpen((open) => !open)}
            >
              <ChevronRightIcon
                aria-hidden="true"
                className={`size-4 transition-transform duration-150 ${advancedOpen ? "rotate-90" : ""}`}
              />
              {texts.settings.advanced}
            </button>
            {advancedOpen ? (
              <div className="mt-2">
                <AdvancedOptions config={config} onConfigChange={onConfigChange} onError={onError} />
              </div>
            ) : null}
          </div>

          <div className="flex justify-center pt-2">
            <Button variant="danger" size="md" onClick={() => setConfirming("quit")}>
              {texts.status.quit}
            </Button>
          </div>
        </div>
      </div>

      <ConfirmDialog
        open={confirming === "logout"}
        onClose={closeConfirm}
        onConfirm={() => void logout()}
        title={texts.settings.logoutConfirmTitle}
        description={texts.settings.logoutConfirmBody}
        confirmLabel={texts.settings.logout}
        cancelLabel={texts.common.cancel}
      />
      <ConfirmDialog
        open={confirming === "reconfigure"}
        onClose={closeConfirm}
        onConfirm={() => void reconfigureComputer()}
        title={texts.settings.reconfigureConfirmTitle}
        description={texts.settings.reconfigureConfirmBody}
        confirmLabel={texts.settings.reconfigureButton}
        cancelLabel={texts.common.cancel}
        loading={reconfiguring}
      />
      <ConfirmDialog
        open={confirming === "quit"}
        onClose={closeConfirm}
        onConfirm={quit}
        title={texts.status.quitConfirmTitle}
        description={texts.status.quitConfirmBody}
        confirmLabel={texts.status.quit}
        cancelLabel={texts.common.cancel}
      />
    </section>
  );
}
