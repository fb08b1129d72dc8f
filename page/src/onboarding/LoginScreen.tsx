import { texts } from "../ui/texts";

export interface LoginScreenProps {
  onLoggedIn: () => void;
}

/** Sign-in screen. Holds the place of the full form, which comes with the session flow. */
export function LoginScreen(_props: LoginScreenProps) {
  return (
    <main className="flex h-full flex-col items-center justify-center gap-1 bg-surface px-8 text-center">
      <h1 className="text-[20px] font-semibold text-ink">{texts.appName}</h1>
      <p className="text-[13px] text-muted">{texts.login.subtitle}</p>
    </main>
  );
}
