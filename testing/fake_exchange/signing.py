"""The two signature encodings the exchanges use: HMAC-SHA256 keyed with
the account's secret, written as lower-case hex or as Base64."""

from __future__ import annotations

import base64
import hashlib
import hmac


def hmac_hex(secret: str, text: str) -> str:
    return hmac.new(secret.encode(), text.encode(), hashlib.sha256).hexdigest()


def hmac_b64(secret: str, text: str) -> str:
    return base64.b64encode(hmac.new(secret.encode(), text.encode(), hashlib.sha256).digest()).decode()
