import { useRef, useState, type FormEvent } from "react";
import { isApiError } from "../api/request";
import { signIn } from "../api/session";
import { Button } from "../ui/Button";
import { texts } from "../ui/texts";
import { Field } from "./Field";
import { OnboardingFrame } from "./OnboardingFrame";

export interface SignInScreenProps {
  /** Called once the sign-in has succeeded and the token pair is stored. */
  onLoggedIn: () => void;
}

/**
 * E-mail and password against the web API. The web view's own form validation
 * is the only check: an invalid form never reaches the submit handler.
 */
export function SignInScreen({ onLoggedIn }: SignInScreenProps) {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [signingIn, setSigningIn] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // Two submits can land before React has drawn the disabled form, so the guard cannot be state.
  const inFlight = useRef(false);

  const submit = async (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    if (inFlight.current) return;
    inFlight.current = true;
    setSigningIn(true);
    setError(null);
    try {
      await signIn(email.trim(), password);
    } catch (failure) {
      // The web API's own words for a refusal; anything else (no network, a keychain that refused) stays generic.
      setError(isApiError(failure) ? failure.message : texts.login.error);
      inFlight.current = false;
      setSigningIn(false);
      return;
    }
    // The form stays disabled until the next screen replaces it.
    onLoggedIn();
  };

  return (
    <OnboardingFrame>
      <div className="text-center">
        <h1 className="text-[20px] font-semibold text-ink">{texts.appName}</h1>
        <p className="mt-1 text-[13px] text-body">{texts.login.subtitle}</p>
      </div>
      <form className="mt-6 flex flex-col gap-3" onSubmit={(event) => void submit(event)}>
        <Field
          caption={texts.login.emailLabel}
          type="email"
          name="email"
          autoFocus
          required
          autoComplete="username"
          placeholder={texts.login.emailPlaceholder}
          value={email}
          disabled={signingIn}
          onChange={(event) => setEmail(event.target.value)}
        />
        <Field
          caption={texts.login.passwordLabel}
          type="password"
          name="password"
          required
          autoComplete="current-password"
          placeholder={texts.login.passwordPlaceholder}
          value={password}
          disabled={signingIn}
          onChange={(event) => setPassword(event.target.value)}
        />
        {error !== null ? (
          <p role="alert" className="text-center text-[13px] text-tone-danger-fg">
            {error}
          </p>
        ) : null}
        <Button type="submit" variant="primary" size="lg" loading={signingIn} className="mt-1 w-full">
          {texts.login.submit}
        </Button>
      </form>
    </OnboardingFrame>
  );
}
