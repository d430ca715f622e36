"""Throwaway keys for the tests of the signed release, made in a folder of
the test's own and removed with it, never kept in the tree: an OpenPGP RSA
key in a GnuPG home of its own, without a passphrase, and a certificate
authority whose code-signing certificate, with its key, is in a PKCS #12
file that a password file opens.

scripts/sign-release.sh takes them from the environment that `environment()`
gives.
"""

import calendar
import os
import shutil
import subprocess
import time

USER_ID = "digitsum test release key <release@digitsum.invalid>"
AUTHORITY = "/CN=digitsum test authority"
PUBLISHER = "/CN=digitsum test publisher"
PASSWORD = "throwaway password of the test"
# The certificates' days: beyond the time of the second release of
# tests/package/reproducible_build.py, a year on.
DAYS = "800"
SECONDS = 60


def gpg(home, *arguments, check=True):
    return subprocess.run(["gpg", "--homedir", home, "--batch", "--no-tty", *arguments],
                          check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=SECONDS)


def openssl(folder, *arguments):
    subprocess.run(["openssl", *arguments], check=True, cwd=folder, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE, timeout=SECONDS)


def new_gnupg_home(folder):
    os.makedirs(folder, mode=0o700)
    return folder


def new_openpgp_key(home, *options, expires="never"):
    """Makes an RSA key for signing in `home`; gives its fingerprint."""
    gpg(home, *options, "--passphrase", "", "--quick-gen-key", USER_ID, "rsa3072", "sign",
        expires)
    return fingerprints(home)[-1]


def fingerprints(home):
    listing = gpg(home, "--with-colons", "--list-keys").stdout
    return [line.split(":")[9] for line in listing.splitlines() if line.startswith("fpr:")]


def created(home, fingerprint):
    """The time that a key was made, as gpg holds it."""
    listing = gpg(home, "--with-colons", "--fixed-list-mode", "--list-keys", fingerprint).stdout
    return int(next(line.split(":")[5] for line in listing.splitlines()
                    if line.startswith("pub:")))


def end_agents(folder):
    """Ends the gpg-agent of each GnuPG home under `folder`: gpg starts one
    for each home, and it outlives gpg."""
    for place, folders, names in os.walk(folder):
        if "pubring.kbx" in names or "pubring.gpg" in names:
            subprocess.run(["gpgconf", "--homedir", place, "--kill", "all"], check=False,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=SECONDS)


def remove(folder):
    end_agents(folder)
    shutil.rmtree(folder, ignore_errors=True)


class Keys:
    """The keys in a folder, as `make` left them."""

    def __init__(self, folder):
        self.folder = folder
        self.gnupg_home = os.path.join(folder, "gnupg")
        with open(os.path.join(folder, "fingerprint")) as text:
            self.fingerprint = text.read().strip()
        self.authority = os.path.join(folder, "authority.pem")
        self.certificate = os.path.join(folder, "publisher.pem")
        self.pkcs12 = os.path.join(folder, "publisher.p12")
        self.password_file = os.path.join(folder, "password")

    def environment(self):
        return {"DIGITSUM_SIGNING_GNUPGHOME": self.gnupg_home,
                "DIGITSUM_SIGNING_KEY": self.fingerprint,
                "DIGITSUM_AUTHENTICODE_PKCS12": self.pkcs12,
                "DIGITSUM_AUTHENTICODE_PASSWORD_FILE": self.password_file}

    def certificate_start(self):
        """The time from which the code-signing certificate is valid."""
        text = subprocess.run(["openssl", "x509", "-in", self.certificate, "-noout",
                               "-startdate"], check=True, stdout=subprocess.PIPE,
                              text=True).stdout
        return timegm(text.split("=", 1)[1].strip())


def timegm(text):
    """Seconds since 1970 of a time as OpenSSL and osslsigncode write it:
    "Jan  4 07:25:30 2027 GMT"."""
    return calendar.timegm(time.strptime(" ".join(text.split()), "%b %d %H:%M:%S %Y %Z"))


def make(folder):
    """Makes the keys in `folder`, which must be new or empty."""
    os.makedirs(folder, exist_ok=True)
    home = new_gnupg_home(os.path.join(folder, "gnupg"))
    with open(os.path.join(folder, "fingerprint"), "w") as text:
        text.write(new_openpgp_key(home) + "\n")
    openssl(folder, "req", "-x509", "-newkey", "rsa:3072", "-nodes", "-keyout", "authority.key",
            "-out", "authority.pem", "-days", DAYS, "-subj", AUTHORITY,
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl(folder, "req", "-newkey", "rsa:3072", "-nodes", "-keyout", "publisher.key",
            "-out", "publisher.csr", "-subj", PUBLISHER)
    with open(os.path.join(folder, "publisher.ext"), "w") as extensions:
        extensions.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                         "extendedKeyUsage=codeSigning\n")
    openssl(folder, "x509", "-req", "-in", "publisher.csr", "-CA", "authority.pem",
            "-CAkey", "authority.key", "-CAcreateserial", "-days", DAYS,
            "-extfile", "publisher.ext", "-out", "publisher.pem")
    with open(os.path.join(folder, "password"), "w") as text:
        text.write(PASSWORD + "\n")
    openssl(folder, "pkcs12", "-export", "-in", "publisher.pem", "-inkey", "publisher.key",
            "-certfile", "authority.pem", "-out", "publisher.p12", "-passout", "file:password")
    return Keys(folder)
