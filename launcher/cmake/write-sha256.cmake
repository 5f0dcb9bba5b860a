# Writes the SHA-256 of ZIP into OUT (hex, no line break).
file(SHA256 "${ZIP}" digest)
file(WRITE "${OUT}" "${digest}")
