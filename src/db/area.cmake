# The engine's configuration hooks are installed from static initializers of
# install.cpp, which no caller references; make every program linking the
# archive keep it.
target_link_options(korvi_obj INTERFACE "LINKER:--undefined=korvi_db_install_anchor")
