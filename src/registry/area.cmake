# Programs that link the static archive pull in the file that installs the
# configuration back-ends into the configuration's hooks.
target_link_options(korvi_obj INTERFACE "LINKER:--undefined=korvi_smbconf_install_anchor")
