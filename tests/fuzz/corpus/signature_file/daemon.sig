{
  "version": 2,
  "identifier": "com.kestrum.mac.orvane.helper",
  "team": "K7T4M2R9QX",
  "size": 847192,
  "sha256": "4ded3c3c973627a2fd81089543b9a202f0a021c403de98a8d01ccda4fcc62174",
  "signature": "oAhpm8VUPor0PzriXrHcOydSD3kwFX/QzIW+uM3FrrodGTpFgZ3YSOqljO802GLE04KQKEMT1az0ghFJXq5MDQ=="
}
