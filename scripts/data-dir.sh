# Sourced by the run scripts: sets data_dir to the user's Brenmarlow data folder as the programs
# find it ($BRENMARLOW_DATA_DIR, else $XDG_DATA_HOME/Brenmarlow, else ~/.local/share/Brenmarlow).
if [[ -n ${BRENMARLOW_DATA_DIR:-} ]]; then
  data_dir=$BRENMARLOW_DATA_DIR
elif [[ -n ${XDG_DATA_HOME:-} ]]; then
  data_dir=$XDG_DATA_HOME/Brenmarlow
else
  data_dir=$HOME/.local/share/Brenmarlow
fi
